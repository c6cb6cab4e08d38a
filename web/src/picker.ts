import { ref } from 'vue'

// The model picker's search text; the model button clears it.
export const modelSearch = ref('')
