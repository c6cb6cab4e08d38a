# Writes the bytes of INPUT as a C array named SYMBOL into OUTPUT. Bytes are
# written as character literals: an integer above 127 would be a narrowing
# conversion where char is signed.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
file(WRITE ${OUTPUT} "extern \"C\" const char ${SYMBOL}[] = {${body}0};\nextern \"C\" const unsigned long ${SYMBOL}_size = ${size};\n")
