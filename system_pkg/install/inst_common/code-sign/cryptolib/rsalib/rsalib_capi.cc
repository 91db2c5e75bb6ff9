// The exported big-number and RSA functions: lock, call, and keep exceptions
// (there are none on these paths) inside.
#include "common/cs_api.h"
#include "cryptolib/rsalib/bignum_internal.h"
#include "cryptolib/rsalib/rsalib_signature.h"
#include "base/cancel_points.h"

namespace bn = cs::bn;
using cs::Guarded;
using cs::GuardedVoid;

extern "C" {

// The template argument is spelled out because nullptr alone would deduce std::nullptr_t. The
// functions below that return int can leave it out. Null is also what a caller sees when the pool
// is full or the request is above 129 words.
RsaLibBigNum* RsaLibBigNumAlloc(int32_t words) {
  return Guarded<RsaLibBigNum*>(nullptr, [&] { return bn::Alloc(words); });
}
// The hold is constructed before the guarded call and destroyed after it, so it covers the locking
// as well as the release. Keep it as the first statement.
void RsaLibBigNumFree(RsaLibBigNum* a) {
  const inst::CancelHold releasing(inst::CancelHold::kNotAPoint);
  GuardedVoid([&] { bn::Free(a); });
}
void RsaLibBigNumCleanup(void) {
  const inst::CancelHold releasing(inst::CancelHold::kNotAPoint);
  GuardedVoid([] { bn::Cleanup(); });
}
// Calls only ResetCounters and not Cleanup, so slots in use should be released first, in the order
// the test fixture follows.
void init_all_globals(void) {
  GuardedVoid([] { bn::ResetCounters(); });
}
RsaLibBigNum* RsaLibBigNumSet(int32_t value) {
  return Guarded<RsaLibBigNum*>(nullptr, [&] { return bn::Set(value); });
}
// The words are least significant first, unlike the octet functions below, which are big-endian.
RsaLibBigNum* RsaLibBigNumInitialize(int32_t count, const uint32_t* words) {
  return Guarded<RsaLibBigNum*>(nullptr, [&] { return bn::Initialize(count, words); });
}
RsaLibBigNum* RsaLibBigNumCopy(const RsaLibBigNum* a) {
  return Guarded<RsaLibBigNum*>(nullptr, [&] { return bn::Copy(a); });
}
RsaLibBigNum* RsaLibBigNumExtractFromUcharVectorBE(uint32_t length, const uint8_t* octets) {
  return Guarded<RsaLibBigNum*>(nullptr, [&] { return bn::ExtractBE(length, octets); });
}
void RsaLibBigNumInsertToUcharVectorBE(const RsaLibBigNum* a, uint32_t length, uint8_t* out) {
  GuardedVoid([&] { bn::InsertBE(a, length, out); });
}
// The fallback of 0 also means equal, so a result of 0 does not prove that two valid numbers were
// compared. RsaLibBigNumEqual falls back to 0 as well, but there it means not equal.
int RsaLibBigNumCompare(const RsaLibBigNum* a, const RsaLibBigNum* b) {
  return Guarded(0, [&] { return bn::Compare(a, b); });
}
int RsaLibBigNumCompareInt(const RsaLibBigNum* a, uint32_t value) {
  return Guarded(0, [&] { return bn::CompareInt(a, value); });
}
int RsaLibBigNumEqual(const RsaLibBigNum* a, const RsaLibBigNum* b) {
  return Guarded(0, [&] { return bn::Equal(a, b); });
}
// The arithmetic functions share one ownership rule: the first operand is consumed, also when the
// result is null, and only the returned pointer may be used afterwards. The const operands remain
// with the caller. Pass a copy to keep the first one.
RsaLibBigNum* RsaLibBigNumAdd(RsaLibBigNum* a, const RsaLibBigNum* b) {
  return Guarded<RsaLibBigNum*>(nullptr, [&] { return bn::Add(a, b); });
}
RsaLibBigNum* RsaLibBigNumAddInt(RsaLibBigNum* a, int32_t value) {
  return Guarded<RsaLibBigNum*>(nullptr, [&] { return bn::AddInt(a, value); });
}
RsaLibBigNum* RsaLibBigNumSub(RsaLibBigNum* a, const RsaLibBigNum* b) {
  return Guarded<RsaLibBigNum*>(nullptr, [&] { return bn::Sub(a, b); });
}
RsaLibBigNum* RsaLibBigNumSubInt(RsaLibBigNum* a, int32_t value) {
  return Guarded<RsaLibBigNum*>(nullptr, [&] { return bn::SubInt(a, value); });
}
RsaLibBigNum* RsaLibBigNumMultiply(RsaLibBigNum* a, const RsaLibBigNum* b) {
  return Guarded<RsaLibBigNum*>(nullptr, [&] { return bn::Multiply(a, b); });
}
// Returns 1 when the engine is ready and 0 for a null or zero modulus.
int RsaLibBigNumInitModEngine(RsaLibModEngine* engine, const RsaLibBigNum* m) {
  return Guarded(0, [&] { return bn::InitModEngine(engine, m); });
}
RsaLibBigNum* RsaLibBigNumModEngine(RsaLibBigNum* x, RsaLibModEngine* engine) {
  return Guarded<RsaLibBigNum*>(nullptr, [&] { return bn::ModEngine(x, engine); });
}
void RsaLibBigNumDestructModEngine(RsaLibModEngine* engine) {
  GuardedVoid([&] { bn::DestructModEngine(engine); });
}
RsaLibBigNum* RsaLibBigNumMod(RsaLibBigNum* x, const RsaLibBigNum* m) {
  return Guarded<RsaLibBigNum*>(nullptr, [&] { return bn::Mod(x, m); });
}
// Needs a nonzero exponent and a modulus of at most 64 words, otherwise it returns null. The base
// is gone in either case.
RsaLibBigNum* RsaLibBigNumExp(RsaLibBigNum* base, const RsaLibBigNum* exponent, const RsaLibBigNum* modulus) {
  return Guarded<RsaLibBigNum*>(nullptr, [&] { return bn::Exp(base, exponent, modulus); });
}

// Success is any of the nonzero form numbers, not just 1. Verify calls the bn functions directly
// instead of the exported ones above, so the whole operation runs inside this one guarded call.
int rsalib_signature_verify(const rsalib_public_key* key, const uint8_t* digest, uint32_t digest_len,
                            uint8_t* digest_out, const uint8_t* signature, int32_t signature_len,
                            uint32_t debug_level) {
  return Guarded(
      0, [&] { return cs::rsa::Verify(key, digest, digest_len, digest_out, signature, signature_len, debug_level); });
}

// On entry out_len holds the capacity of the output; it is then set to the modulus length. Returns
// 1 on success and 0 otherwise.
int rsalib_signature_generate(const uint8_t* private_key, const uint8_t* digest, uint32_t digest_len, uint8_t* out,
                              uint32_t* out_len) {
  return Guarded(0, [&] { return cs::rsa::Generate(private_key, digest, digest_len, out, out_len); });
}

}  // extern "C"
