// The JavaScriptCore functions the runtime calls, reached through a table
// that LoadEngine (engine.h) fills once the library is opened: a process
// that never runs a script never maps the library or its dependencies.
// Included by jsc.h after the library's own declarations; a call of a
// function missing here fails to link.
#pragma once

// One list, expanded twice: as the slots of Api below and as the symbol lookups of bind in
// engine.cc. The lookup uses the spelling given here, so a name has to match the library's export
// exactly. A new entry also needs a redirecting define at the end of the file, since a macro
// cannot generate those; without it a call names the library's own symbol and bypasses the table.
#define NORVEL_JSC_ENTRIES(X) \
  X(JSCheckScriptSyntax) \
  X(JSClassCreate) \
  X(JSContextGetGlobalObject) \
  X(JSContextGetGroup) \
  X(JSContextGroupCreate) \
  X(JSContextGroupRelease) \
  X(JSContextGroupSetExecutionTimeLimit) \
  X(JSEvaluateScript) \
  X(JSGlobalContextCreate) \
  X(JSGlobalContextCreateInGroup) \
  X(JSGlobalContextRelease) \
  X(JSGlobalContextSetEvalEnabled) \
  X(JSObjectCallAsConstructor) \
  X(JSObjectCallAsFunction) \
  X(JSObjectDeleteProperty) \
  X(JSObjectGetPrivate) \
  X(JSObjectGetProperty) \
  X(JSObjectGetPropertyAtIndex) \
  X(JSObjectIsFunction) \
  X(JSObjectMake) \
  X(JSObjectMakeArray) \
  X(JSObjectMakeArrayBufferWithBytesNoCopy) \
  X(JSObjectMakeDeferredPromise) \
  X(JSObjectMakeError) \
  X(JSObjectSetPrivate) \
  X(JSObjectSetProperty) \
  X(JSObjectSetPrototype) \
  X(JSStringCreateWithCharacters) \
  X(JSStringCreateWithUTF8CString) \
  X(JSStringGetMaximumUTF8CStringSize) \
  X(JSStringGetUTF8CString) \
  X(JSStringRelease) \
  X(JSValueCreateJSONString) \
  X(JSValueGetType) \
  X(JSValueIsArray) \
  X(JSValueIsInstanceOfConstructor) \
  X(JSValueIsNull) \
  X(JSValueIsNumber) \
  X(JSValueIsObject) \
  X(JSValueIsObjectOfClass) \
  X(JSValueIsString) \
  X(JSValueIsUndefined) \
  X(JSValueMakeBoolean) \
  X(JSValueMakeFromJSONString) \
  X(JSValueMakeNumber) \
  X(JSValueMakeString) \
  X(JSValueMakeUndefined) \
  X(JSValueProtect) \
  X(JSValueToBoolean) \
  X(JSValueToNumber) \
  X(JSValueToObject) \
  X(JSValueToStringCopy) \
  X(JSValueUnprotect) \
  X(kJSClassDefinitionEmpty)

namespace norvel::codemode::jsc {

// Starts out null throughout and is plain data, so bind can fill a local copy and assign it whole.
// The redirected calls do not check a slot: one made ahead of a successful LoadEngine goes through
// a null pointer.
struct Api {
// The type comes from the library's own declaration, so a slot cannot disagree with the header.
// decltype does not evaluate its operand, so no link to the symbol arises; the leading :: picks
// the global name rather than the member of the same name.
#define NORVEL_JSC_SLOT(name) decltype(&::name) name = nullptr;
  // Has to stand before the defines below: once they are active, the names in the list would
  // expand to expressions on api and the declarations would not compile.
  NORVEL_JSC_ENTRIES(NORVEL_JSC_SLOT)
#undef NORVEL_JSC_SLOT
};

// Filled before LoadEngine first succeeds; read only after that.
extern Api api;

}  // namespace norvel::codemode::jsc

// engine.cc, which fills the table, names the library's own symbols.
#ifndef NORVEL_JSC_UNREDIRECTED
#define JSCheckScriptSyntax (::norvel::codemode::jsc::api.JSCheckScriptSyntax)
// The name inside the replacement is not expanded again, as a macro is not replaced within its own
// expansion. The path starts at the global namespace, so it resolves the same from any scope.
#define JSClassCreate (::norvel::codemode::jsc::api.JSClassCreate)
#define JSContextGetGlobalObject (::norvel::codemode::jsc::api.JSContextGetGlobalObject)
#define JSContextGetGroup (::norvel::codemode::jsc::api.JSContextGetGroup)
#define JSContextGroupCreate (::norvel::codemode::jsc::api.JSContextGroupCreate)
#define JSContextGroupRelease (::norvel::codemode::jsc::api.JSContextGroupRelease)
#define JSContextGroupSetExecutionTimeLimit (::norvel::codemode::jsc::api.JSContextGroupSetExecutionTimeLimit)
// No parameters: the argument list that follows in the source applies to the function pointer, and
// the name without a call yields the pointer itself.
#define JSEvaluateScript (::norvel::codemode::jsc::api.JSEvaluateScript)
#define JSGlobalContextCreate (::norvel::codemode::jsc::api.JSGlobalContextCreate)
#define JSGlobalContextCreateInGroup (::norvel::codemode::jsc::api.JSGlobalContextCreateInGroup)
#define JSGlobalContextRelease (::norvel::codemode::jsc::api.JSGlobalContextRelease)
#define JSGlobalContextSetEvalEnabled (::norvel::codemode::jsc::api.JSGlobalContextSetEvalEnabled)
#define JSObjectCallAsConstructor (::norvel::codemode::jsc::api.JSObjectCallAsConstructor)
// The preprocessor knows no scopes, so a member or local variable of this name would be replaced
// as well.
#define JSObjectCallAsFunction (::norvel::codemode::jsc::api.JSObjectCallAsFunction)
#define JSObjectDeleteProperty (::norvel::codemode::jsc::api.JSObjectDeleteProperty)
#define JSObjectGetPrivate (::norvel::codemode::jsc::api.JSObjectGetPrivate)
#define JSObjectGetProperty (::norvel::codemode::jsc::api.JSObjectGetProperty)
#define JSObjectGetPropertyAtIndex (::norvel::codemode::jsc::api.JSObjectGetPropertyAtIndex)
#define JSObjectIsFunction (::norvel::codemode::jsc::api.JSObjectIsFunction)
#define JSObjectMake (::norvel::codemode::jsc::api.JSObjectMake)
#define JSObjectMakeArray (::norvel::codemode::jsc::api.JSObjectMakeArray)
#define JSObjectMakeArrayBufferWithBytesNoCopy (::norvel::codemode::jsc::api.JSObjectMakeArrayBufferWithBytesNoCopy)
#define JSObjectMakeDeferredPromise (::norvel::codemode::jsc::api.JSObjectMakeDeferredPromise)
#define JSObjectMakeError (::norvel::codemode::jsc::api.JSObjectMakeError)
#define JSObjectSetPrivate (::norvel::codemode::jsc::api.JSObjectSetPrivate)
#define JSObjectSetProperty (::norvel::codemode::jsc::api.JSObjectSetProperty)
#define JSObjectSetPrototype (::norvel::codemode::jsc::api.JSObjectSetPrototype)
#define JSStringCreateWithCharacters (::norvel::codemode::jsc::api.JSStringCreateWithCharacters)
#define JSStringCreateWithUTF8CString (::norvel::codemode::jsc::api.JSStringCreateWithUTF8CString)
#define JSStringGetMaximumUTF8CStringSize (::norvel::codemode::jsc::api.JSStringGetMaximumUTF8CStringSize)
#define JSStringGetUTF8CString (::norvel::codemode::jsc::api.JSStringGetUTF8CString)
// Str's destructor arrives here for a non-null string, so such a Str needs the table filled for as
// long as it lives.
#define JSStringRelease (::norvel::codemode::jsc::api.JSStringRelease)
#define JSValueCreateJSONString (::norvel::codemode::jsc::api.JSValueCreateJSONString)
// The kJSType constants its result is compared with are enumerators, fixed at compile time, and so
// need no slot.
#define JSValueGetType (::norvel::codemode::jsc::api.JSValueGetType)
#define JSValueIsArray (::norvel::codemode::jsc::api.JSValueIsArray)
#define JSValueIsInstanceOfConstructor (::norvel::codemode::jsc::api.JSValueIsInstanceOfConstructor)
#define JSValueIsNull (::norvel::codemode::jsc::api.JSValueIsNull)
#define JSValueIsNumber (::norvel::codemode::jsc::api.JSValueIsNumber)
#define JSValueIsObject (::norvel::codemode::jsc::api.JSValueIsObject)
#define JSValueIsObjectOfClass (::norvel::codemode::jsc::api.JSValueIsObjectOfClass)
#define JSValueIsString (::norvel::codemode::jsc::api.JSValueIsString)
#define JSValueIsUndefined (::norvel::codemode::jsc::api.JSValueIsUndefined)
#define JSValueMakeBoolean (::norvel::codemode::jsc::api.JSValueMakeBoolean)
#define JSValueMakeFromJSONString (::norvel::codemode::jsc::api.JSValueMakeFromJSONString)
#define JSValueMakeNumber (::norvel::codemode::jsc::api.JSValueMakeNumber)
#define JSValueMakeString (::norvel::codemode::jsc::api.JSValueMakeString)
#define JSValueMakeUndefined (::norvel::codemode::jsc::api.JSValueMakeUndefined)
#define JSValueProtect (::norvel::codemode::jsc::api.JSValueProtect)
#define JSValueToBoolean (::norvel::codemode::jsc::api.JSValueToBoolean)
#define JSValueToNumber (::norvel::codemode::jsc::api.JSValueToNumber)
#define JSValueToObject (::norvel::codemode::jsc::api.JSValueToObject)
#define JSValueToStringCopy (::norvel::codemode::jsc::api.JSValueToStringCopy)
#define JSValueUnprotect (::norvel::codemode::jsc::api.JSValueUnprotect)
// Data rather than a function: the slot holds its address, so the macro adds a dereference and the
// name still reads as the structure itself.
#define kJSClassDefinitionEmpty (*::norvel::codemode::jsc::api.kJSClassDefinitionEmpty)
#endif
