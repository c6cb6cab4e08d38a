// Scripts that never end by themselves, for the tests that end them: loops
// in the script's own code, loops through promise jobs, and loops that run
// only inside built-ins or compiled code, where no check the script's own
// code could hold is ever reached.
#pragma once

namespace norvel::testing {

struct NonEndingScript {
  const char* name;
  const char* code;
};

inline constexpr NonEndingScript kNonEndingScripts[] = {
    {"plain loop", "for (;;) {}"},
    {"await loop", "async function f() { for (;;) await null } await f()"},
    {"then chain", "function f() { Promise.resolve().then(f) } f()"},
    {"loop after an await", "await null; for (;;) {}"},
    {"sort comparator", "[3, 1, 2].sort(() => { for (;;) {} })"},
    {"await loop that catches", "while (true) { try { await null } catch (e) {} }"},
    {"recursion through await", "const g = async () => (await null, g()); await g()"},
    {"thenable resolved with itself", "const t = {then(r) { r(t) }}; await t"},
    {"await loop begun by a timer",
     "setTimeout(() => { (async () => { for (;;) await Promise.resolve() })() }, 0); "
     "await new Promise(() => {})"},
    {"timer chain", "const f = () => setTimeout(f, 0); f(); await new Promise(() => {})"},
    {"bound-then cycle",
     "const O = {}; const Q = Promise.resolve(O); O.then = Q.then.bind(Q); await Promise.resolve(O)"},
    {"WebAssembly loop",
     "const b = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 4, 1, 96, 0, 0, 3, 2, 1, 0, 7, 5, 1, "
     "1, 102, 0, 0, 10, 9, 1, 7, 0, 3, 64, 12, 0, 11, 11]); "
     "new WebAssembly.Instance(new WebAssembly.Module(b)).exports.f()"},
    {"built-in walking a huge array-like", "Array.prototype.indexOf.call({length: 2 ** 53 - 1}, 1)"},
    {"built-in through proxy traps of built-ins",
     "Array.prototype.indexOf.call(new Proxy({length: 2 ** 53 - 1}, {get: Reflect.get}), 1)"},
    {"for await over built-ins",
     "for await (const x of {[Symbol.asyncIterator]() { return this }, "
     "next: Promise.resolve.bind(Promise, {done: false})}) {}"},
    {"async generator over built-ins",
     "async function* g() { yield* {[Symbol.asyncIterator]() { return this }, "
     "next: Promise.resolve.bind(Promise, {done: false})} } for await (const x of g()) {}"},
    {"await loop inside with", "with (new Proxy({}, {has: () => true})) { for (;;) await null }"},
};

}  // namespace norvel::testing
