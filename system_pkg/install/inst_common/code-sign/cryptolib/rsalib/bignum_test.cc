// The fixed-pool big numbers: pool rules, edge cases, and thousands of random
// operands checked against OpenSSL's BN_ functions.
#include <openssl/bn.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "cryptolib/rsalib/bignum_internal.h"
#include "cs_rsalib.h"

namespace {

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using CtxPtr = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

// Takes a snapshot of the value as a BIGNUM the caller owns, so it stays usable after an operation
// consumes or frees the slot. The words are least significant first and each is split low octet
// first: 0x02030405 becomes 05 04 03 02. The library's own octet conversion is not involved, so a
// mistake there cannot hide itself here. Zero has no used words and gives an empty buffer, which
// OpenSSL reads as 0.
BnPtr ToBn(const RsaLibBigNum* a) {
  std::vector<unsigned char> le(static_cast<size_t>(a->used) * 4);
  for (int i = 0; i < a->used; ++i) {
    for (int b = 0; b < 4; ++b) le[4 * i + b] = static_cast<unsigned char>(a->n[i] >> (8 * b));
  }
  return BnPtr(BN_lebin2bn(le.data(), static_cast<int>(le.size()), nullptr), BN_free);
}

// Two numbers are compared as text so that a failed assertion shows both values. BN_bn2hex
// allocates the string, which has to go back through OPENSSL_free once it is copied.
std::string Hex(const BIGNUM* b) {
  char* s = BN_bn2hex(b);
  std::string out(s);
  OPENSSL_free(s);
  return out;
}

// Frees every slot at the end of a test, whatever it left.
class BignumTest : public ::testing::Test {
 protected:
  // The pool and its counters are shared by the whole process, and the tests assert exact counts,
  // so both are put back before each test. Freeing slots is not enough: MaxBigNumInUse keeps its
  // peak after the slots are gone.
  void SetUp() override {
    RsaLibBigNumCleanup();
    init_all_globals();
  }
  void TearDown() override {
    RsaLibBigNumCleanup();
    init_all_globals();
  }
};

// Takes all seven slots, then frees and retakes one, to pin down the pool size, the count in use
// and the peak.
TEST_F(BignumTest, PoolHoldsSevenAndReusesTheFreedSlot) {
  std::vector<RsaLibBigNum*> slots;
  for (int i = 0; i < 7; ++i) {
    RsaLibBigNum* a = RsaLibBigNumAlloc(10);
    ASSERT_NE(a, nullptr) << i;
    // Ten words were asked for, yet the slot reports its full capacity: the request is checked
    // against the limit but does not size the slot.
    EXPECT_EQ(a->alloc, 129);
    EXPECT_EQ(a->used, 0);
    slots.push_back(a);
  }
  EXPECT_EQ(RsaLibCountBigNumInUse, 7);
  EXPECT_EQ(MaxBigNumInUse, 7);
  // The eighth request finds no slot and fails with null.
  EXPECT_EQ(RsaLibBigNumAlloc(1), nullptr);
  RsaLibBigNumFree(slots[3]);
  EXPECT_EQ(RsaLibCountBigNumInUse, 6);
  // Slot 3 is the one free slot, so the next request has to return that same address.
  EXPECT_EQ(RsaLibBigNumAlloc(1), slots[3]);
  // The count went 7, 6, 7, so the peak has not moved.
  EXPECT_EQ(MaxBigNumInUse, 7);
  for (RsaLibBigNum* a : slots) RsaLibBigNumFree(a);
  EXPECT_EQ(RsaLibCountBigNumInUse, 0);
  EXPECT_EQ(MaxBigNumInUse, 7);
}

// A slot holds at most 129 words. The refused request for 130 must not take a slot either, which
// is why the count stays at 1.
TEST_F(BignumTest, AllocBoundsTheRequest) {
  RsaLibBigNum* a = RsaLibBigNumAlloc(129);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(RsaLibBigNumAlloc(130), nullptr);
  EXPECT_EQ(RsaLibCountBigNumInUse, 1);
  RsaLibBigNumFree(a);
}

TEST_F(BignumTest, FreeIgnoresWhatIsNotTheStartOfASlotInUse) {
  RsaLibBigNum* a = RsaLibBigNumSet(5);
  ASSERT_NE(a, nullptr);
  RsaLibBigNum outside{};
  RsaLibBigNumFree(nullptr);
  RsaLibBigNumFree(&outside);
  // This address lies inside the pool but four octets into a slot, so a range check alone would
  // accept it; Free also has to see that it is the start of a slot.
  RsaLibBigNumFree(reinterpret_cast<RsaLibBigNum*>(reinterpret_cast<char*>(a) + 4));
  RsaLibBigNumFree(a + 1);  // the next slot, not in use
  EXPECT_EQ(RsaLibCountBigNumInUse, 1);
  // The value is still there, so none of the ignored calls cleared the slot.
  EXPECT_EQ(a->n[0], 5u);
  RsaLibBigNumFree(a);
  // The count must not drop below zero on the second call.
  RsaLibBigNumFree(a);  // twice: ignored
  EXPECT_EQ(RsaLibCountBigNumInUse, 0);
}

// Numbers have no sign, so 5 - 7 fails with null. The slot of the first operand is released even
// then, and the caller must not use or free it again; the second operand is left alone. That
// leaves only `seven` in use, until 7 - 8 consumes it as well.
TEST_F(BignumTest, SubBelowZeroConsumesTheFirstOperand) {
  RsaLibBigNum* five = RsaLibBigNumSet(5);
  RsaLibBigNum* seven = RsaLibBigNumSet(7);
  EXPECT_EQ(RsaLibBigNumSub(five, seven), nullptr);
  EXPECT_EQ(RsaLibCountBigNumInUse, 1);
  EXPECT_EQ(RsaLibBigNumSubInt(seven, 8), nullptr);
  EXPECT_EQ(RsaLibCountBigNumInUse, 0);
}

// With unequal lengths the result is the difference in used words, 3 - 1 = 2, so callers may rely
// on the sign but not on getting 1 or -1. A null operand gives 0, the same as equality, whereas
// RsaLibBigNumEqual returns 0 for two nulls and so tells the cases apart.
TEST_F(BignumTest, CompareReturnsTheDifferenceOfUsedCounts) {
  const uint32_t three[3] = {1, 2, 3};
  RsaLibBigNum* a = RsaLibBigNumInitialize(3, three);
  RsaLibBigNum* b = RsaLibBigNumSet(9);
  EXPECT_EQ(RsaLibBigNumCompare(a, b), 2);
  EXPECT_EQ(RsaLibBigNumCompare(b, a), -2);
  EXPECT_EQ(RsaLibBigNumCompare(a, nullptr), 0);
  EXPECT_EQ(RsaLibBigNumCompareInt(b, 9), 0);
  EXPECT_EQ(RsaLibBigNumCompareInt(b, 10), -1);
  EXPECT_EQ(RsaLibBigNumCompareInt(b, 8), 1);
  // The value is taken as unsigned. Three used words exceed any single word, and here the result
  // is 1, not a difference of lengths.
  EXPECT_EQ(RsaLibBigNumCompareInt(a, 0xFFFFFFFF), 1);
  RsaLibBigNum* zero = RsaLibBigNumSet(0);
  // Zero is stored as no words at all, not as one word holding 0.
  EXPECT_EQ(zero->used, 0);
  EXPECT_EQ(RsaLibBigNumCompareInt(zero, 0), 0);
  EXPECT_EQ(RsaLibBigNumCompareInt(zero, 1), -1);
  EXPECT_EQ(RsaLibBigNumEqual(a, a), 1);
  EXPECT_EQ(RsaLibBigNumEqual(a, b), 0);
  EXPECT_EQ(RsaLibBigNumEqual(nullptr, nullptr), 0);
}

TEST_F(BignumTest, OctetConversions) {
  const uint8_t one[3] = {0, 0, 1};
  RsaLibBigNum* a = RsaLibBigNumExtractFromUcharVectorBE(3, one);
  ASSERT_NE(a, nullptr);
  // Leading zero octets do not count towards the used words.
  EXPECT_EQ(a->used, 1);
  EXPECT_EQ(a->n[0], 1u);
  uint8_t four[4] = {9, 9, 9, 9};
  // The number is right-aligned in the output and the octets in front are set to zero, which the
  // 9s would reveal if they were left.
  RsaLibBigNumInsertToUcharVectorBE(a, 4, four);
  EXPECT_EQ(std::vector<uint8_t>(four, four + 4), (std::vector<uint8_t>{0, 0, 0, 1}));
  RsaLibBigNum* b = RsaLibBigNumSet(0x0102);
  uint8_t low = 0;
  // An output shorter than the number keeps the low octets: 0x0102 in one octet leaves 02.
  RsaLibBigNumInsertToUcharVectorBE(b, 1, &low);
  EXPECT_EQ(low, 0x02);
  const uint8_t five[5] = {0x01, 0x02, 0x03, 0x04, 0x05};
  RsaLibBigNum* c = RsaLibBigNumExtractFromUcharVectorBE(5, five);
  ASSERT_NE(c, nullptr);
  // Words are filled from the end of the input, so the odd first octet lands alone in the top
  // word.
  EXPECT_EQ(c->used, 2);
  EXPECT_EQ(c->n[1], 0x01u);
  EXPECT_EQ(c->n[0], 0x02030405u);
  std::vector<uint8_t> big(517, 1);
  // 129 words hold 516 octets; one octet more is refused, while exactly 516 fill the slot.
  EXPECT_EQ(RsaLibBigNumExtractFromUcharVectorBE(517, big.data()), nullptr);
  RsaLibBigNum* d = RsaLibBigNumExtractFromUcharVectorBE(516, big.data());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->used, 129);
  RsaLibBigNumInsertToUcharVectorBE(nullptr, 4, four);  // writes nothing
  EXPECT_EQ(four[3], 1);
}

TEST_F(BignumTest, CarriesAndLimits) {
  std::vector<uint32_t> ones(129, 0xFFFFFFFF);
  RsaLibBigNum* full = RsaLibBigNumInitialize(129, ones.data());
  RsaLibBigNum* one = RsaLibBigNumSet(1);
  EXPECT_EQ(RsaLibBigNumAdd(full, one), nullptr);  // needs word 130; full consumed
  EXPECT_EQ(RsaLibCountBigNumInUse, 1);
  // The failed addition consumed the first number, so it has to be built again. The count of 1
  // before and after is `one`.
  full = RsaLibBigNumInitialize(129, ones.data());
  EXPECT_EQ(RsaLibBigNumAddInt(full, 1), nullptr);
  EXPECT_EQ(RsaLibCountBigNumInUse, 1);

  // Three words of ones are 2^96 - 1. Adding 1 carries through all three into a fourth word, and
  // subtracting 1 again must trim that word, or the used count would stay at 4.
  RsaLibBigNum* a = RsaLibBigNumInitialize(3, ones.data());
  a = RsaLibBigNumAddInt(a, 1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->used, 4);
  EXPECT_EQ(a->n[3], 1u);
  a = RsaLibBigNumSubInt(a, 1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->used, 3);

  RsaLibBigNum* x = RsaLibBigNumInitialize(64, ones.data());
  RsaLibBigNum* y = RsaLibBigNumInitialize(64, ones.data());
  RsaLibBigNum* p = RsaLibBigNumMultiply(x, y);  // 64 + 64 + 1 <= 129
  ASSERT_NE(p, nullptr);
  // (2^2048 - 1) squared needs 4096 bits, which is 128 words. The extra word in the size rule is
  // room the product does not fill here.
  EXPECT_EQ(p->used, 128);
  RsaLibBigNum* q = RsaLibBigNumInitialize(65, ones.data());
  EXPECT_EQ(RsaLibBigNumMultiply(q, y), nullptr);  // 65 + 64 + 1 > 129

  // Squaring through aliasing: a * a.
  RsaLibBigNum* s = RsaLibBigNumSet(0x10000);
  // The same slot is both the operand consumed and the operand read, so the result must not
  // overwrite words still needed. 2^16 squared is 2^32: low word 0, high word 1.
  s = RsaLibBigNumMultiply(s, s);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->used, 2);
  EXPECT_EQ(s->n[1], 1u);
  EXPECT_EQ(s->n[0], 0u);
}

// A zero or null modulus is refused, and the modulus pointer of the engine is null afterwards in
// the zero case. The test then checks the normalised words and who owns which number on success
// and on failure.
TEST_F(BignumTest, ModEngineRules) {
  RsaLibModEngine engine;
  EXPECT_EQ(RsaLibBigNumInitModEngine(&engine, nullptr), 0);
  RsaLibBigNum* zero = RsaLibBigNumSet(0);
  EXPECT_EQ(RsaLibBigNumInitModEngine(&engine, zero), 0);
  EXPECT_EQ(engine.modulus, nullptr);
  RsaLibBigNumFree(zero);

  RsaLibBigNum* x = RsaLibBigNumSet(100);
  // A null engine still costs the caller x, in line with the other operations that consume their
  // first operand.
  EXPECT_EQ(RsaLibBigNumModEngine(x, nullptr), nullptr);  // consumed
  EXPECT_EQ(RsaLibCountBigNumInUse, 0);

  const uint32_t mw[2] = {7, 1};
  RsaLibBigNum* m = RsaLibBigNumInitialize(2, mw);
  ASSERT_EQ(RsaLibBigNumInitModEngine(&engine, m), 1);
  // The modulus is 2^32 + 7. Its top word 1 has 31 leading zero bits, so shifting by 31 sets the
  // highest bit, as the long division needs for its quotient estimates. The top word becomes (1 <<
  // 31) | (7 >> 1) = 0x80000003, and the low 32 bits of 7 << 31 are 0x80000000.
  EXPECT_EQ(engine.shift, 31u);
  EXPECT_EQ(engine.top_word, 0x80000003u);
  EXPECT_EQ(engine.next_word, 0x80000000u);
  RsaLibBigNum* small = RsaLibBigNumSet(5);
  // One word against two: the same pointer comes back, so the result and the argument are a single
  // slot to free once.
  EXPECT_EQ(RsaLibBigNumModEngine(small, &engine), small);  // fewer words: unchanged
  EXPECT_EQ(small->n[0], 5u);
  std::vector<uint32_t> ones(129, 0xFFFFFFFF);
  RsaLibBigNum* full = RsaLibBigNumInitialize(129, ones.data());
  EXPECT_EQ(RsaLibBigNumModEngine(full, &engine), nullptr);  // a full x cannot be reduced
  RsaLibBigNumDestructModEngine(&engine);
  // The full number was consumed by the failed reduction. Destroying the engine does not free the
  // modulus, which stays with the caller.
  EXPECT_EQ(RsaLibCountBigNumInUse, 2);  // m and small
}

TEST_F(BignumTest, ExpEdgeCases) {
  // 3^65537 mod 2^2048 - 1 (an odd modulus).
  std::vector<uint32_t> ones(64, 0xFFFFFFFF);
  RsaLibBigNum* m = RsaLibBigNumInitialize(64, ones.data());
  RsaLibBigNum* e = RsaLibBigNumSet(65537);
  // The base can be created inside the call because Exp consumes it. The exponent and the modulus
  // are only read and are used again below.
  RsaLibBigNum* r = RsaLibBigNumExp(RsaLibBigNumSet(3), e, m);
  ASSERT_NE(r, nullptr);
  CtxPtr ctx(BN_CTX_new(), BN_CTX_free);
  BnPtr bm = ToBn(m), be = ToBn(e), expect(BN_new(), BN_free), three(BN_new(), BN_free);
  BN_set_word(three.get(), 3);
  BN_mod_exp(expect.get(), three.get(), be.get(), bm.get(), ctx.get());
  EXPECT_EQ(Hex(ToBn(r).get()), Hex(expect.get()));
  RsaLibBigNumFree(r);

  // A zero exponent fails; the base is consumed and nothing else is kept.
  const int before = RsaLibCountBigNumInUse;
  RsaLibBigNum* base = RsaLibBigNumSet(3);
  RsaLibBigNum* zero = RsaLibBigNumSet(0);
  EXPECT_EQ(RsaLibBigNumExp(base, zero, m), nullptr);
  RsaLibBigNumFree(zero);
  EXPECT_EQ(RsaLibCountBigNumInUse, before);

  // A modulus of 65 words (4096-bit keys and beyond) is refused.
  std::vector<uint32_t> w65(65, 0xFFFFFFFF);
  // Exp takes moduli of up to 64 words, so 65 is the first size refused.
  RsaLibBigNum* m65 = RsaLibBigNumInitialize(65, w65.data());
  EXPECT_EQ(RsaLibBigNumExp(RsaLibBigNumSet(3), e, m65), nullptr);

  // Exponent one still reduces the base; modulus one gives zero.
  RsaLibBigNum* one = RsaLibBigNumSet(1);
  RsaLibBigNum* seven = RsaLibBigNumSet(7);
  // 10 mod 7 = 3, which shows that the base is reduced even when no multiplication is needed.
  RsaLibBigNum* r1 = RsaLibBigNumExp(RsaLibBigNumSet(10), one, seven);
  ASSERT_NE(r1, nullptr);
  EXPECT_EQ(r1->n[0], 3u);
  // m, e, m65, one, seven and r1 hold six of the seven slots here, and the new base takes the
  // last. One more live number in this test would make the Set call return null.
  RsaLibBigNum* r0 = RsaLibBigNumExp(RsaLibBigNumSet(10), e, one);
  ASSERT_NE(r0, nullptr);
  EXPECT_EQ(r0->used, 0);
}

// ---- random operands against OpenSSL ----

class Random {
 public:
  // A fixed seed makes a failing round repeatable with the same standard library; the mapping done
  // by uniform_int_distribution may differ between libraries.
  explicit Random(uint64_t seed) : rng_(seed) {}
  // Both ends are included, so Words(0, 5) can index all six entries of kEdge.
  int Words(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // A number of exactly `words` words; a third use extreme words, which reach
  // the rare corrections of the long division.
  std::vector<uint32_t> Number(int words) {
    std::vector<uint32_t> w(static_cast<size_t>(words));
    // The style is drawn once for the whole number, so an extreme number has extreme words
    // throughout rather than a few among random ones.
    const int style = Words(0, 2);
    for (auto& x : w) {
      if (style == 0) {
        static constexpr uint32_t kEdge[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
        x = kEdge[Words(0, 5)];
      } else {
        x = static_cast<uint32_t>(rng_());
      }
    }
    // The top word must not be zero, or the number would have fewer words than asked for. Setting
    // the low bit makes sure the replacement is not zero either. It also means that the number
    // itself is never zero, so it can serve as a modulus or an exponent.
    if (w.back() == 0) w.back() = static_cast<uint32_t>(rng_()) | 1;
    return w;
  }

 private:
  std::mt19937_64 rng_;
};

// Takes a pool slot, which the test has to free or pass to an operation that consumes it.
RsaLibBigNum* Make(const std::vector<uint32_t>& w) {
  return RsaLibBigNumInitialize(static_cast<int32_t>(w.size()), w.data());
}

class BignumAgainstOpenssl : public BignumTest {
 protected:
  // GoogleTest builds a new fixture for each test, so each one starts from this seed whatever ran
  // before it.
  Random rnd_{0x5eedc0de};
  CtxPtr ctx_{BN_CTX_new(), BN_CTX_free};
  BnPtr expect_{BN_new(), BN_free};
};

TEST_F(BignumAgainstOpenssl, AddSubMultiply) {
  for (int round = 0; round < 3000; ++round) {
    // At most 64 words each, so that the product meets the limit of 64 + 64 + 1 = 129 words.
    auto aw = rnd_.Number(rnd_.Words(1, 64)), bw = rnd_.Number(rnd_.Words(1, 64));
    RsaLibBigNum* a = Make(aw);
    RsaLibBigNum* b = Make(bw);
    BnPtr ba = ToBn(a), bb = ToBn(b);

    // The first operand is consumed, so a copy goes in and `a` remains for the next operations.
    RsaLibBigNum* sum = RsaLibBigNumAdd(RsaLibBigNumCopy(a), b);
    ASSERT_NE(sum, nullptr);
    BN_add(expect_.get(), ba.get(), bb.get());
    ASSERT_EQ(Hex(ToBn(sum).get()), Hex(expect_.get())) << "add round " << round;

    // The larger number goes first, since a negative difference would fail with null. Equal
    // numbers give zero.
    RsaLibBigNum* diff = BN_cmp(ba.get(), bb.get()) >= 0 ? RsaLibBigNumSub(RsaLibBigNumCopy(a), b)
                                                         : RsaLibBigNumSub(RsaLibBigNumCopy(b), a);
    ASSERT_NE(diff, nullptr);
    if (BN_cmp(ba.get(), bb.get()) >= 0) {
      BN_sub(expect_.get(), ba.get(), bb.get());
    } else {
      BN_sub(expect_.get(), bb.get(), ba.get());
    }
    ASSERT_EQ(Hex(ToBn(diff).get()), Hex(expect_.get())) << "sub round " << round;

    RsaLibBigNum* prod = RsaLibBigNumMultiply(RsaLibBigNumCopy(a), b);
    ASSERT_NE(prod, nullptr);
    BN_mul(expect_.get(), ba.get(), bb.get(), ctx_.get());
    ASSERT_EQ(Hex(ToBn(prod).get()), Hex(expect_.get())) << "mul round " << round;

    for (RsaLibBigNum* x : {a, b, sum, diff, prod}) RsaLibBigNumFree(x);
    // Checked in each round: with only seven slots, even one lost per round would soon make
    // allocations fail far from the cause.
    ASSERT_EQ(RsaLibCountBigNumInUse, 0);
  }
}

TEST_F(BignumAgainstOpenssl, ModuloThroughEngineAndMod) {
  // Counts how often the long division had to add the divisor back after a quotient digit that was
  // one too large. With plain random words this is so rare that 4000 rounds might miss it, hence
  // the extreme words and the check at the end that the count rose.
  const uint64_t add_backs_before = cs::bn::g_knuth_add_backs;
  for (int round = 0; round < 4000; ++round) {
    const int mw = rnd_.Words(1, 64);
    // x stops at 128 words because a number that fills all 129 cannot be reduced.
    auto m = rnd_.Number(mw), x = rnd_.Number(rnd_.Words(1, 128));
    RsaLibBigNum* bm = Make(m);
    BnPtr om = ToBn(bm);
    RsaLibBigNum* bx = Make(x);
    BnPtr ox = ToBn(bx);
    BN_mod(expect_.get(), ox.get(), om.get(), ctx_.get());

    RsaLibModEngine engine;
    ASSERT_EQ(RsaLibBigNumInitModEngine(&engine, bm), 1);
    RsaLibBigNum* r = RsaLibBigNumModEngine(RsaLibBigNumCopy(bx), &engine);
    ASSERT_NE(r, nullptr);
    // A shorter x comes back as it is, which is then its own remainder.
    ASSERT_EQ(Hex(ToBn(r).get()), Hex(expect_.get())) << "engine round " << round;
    RsaLibBigNumDestructModEngine(&engine);
    // Mod consumes bx, so it is missing from the list of numbers freed below.
    RsaLibBigNum* r2 = RsaLibBigNumMod(bx, bm);
    ASSERT_NE(r2, nullptr);
    ASSERT_EQ(Hex(ToBn(r2).get()), Hex(expect_.get())) << "mod round " << round;
    for (RsaLibBigNum* v : {bm, r, r2}) RsaLibBigNumFree(v);
    ASSERT_EQ(RsaLibCountBigNumInUse, 0);
  }
  EXPECT_GT(cs::bn::g_knuth_add_backs, add_backs_before) << "the add-back step was never taken";
}

TEST_F(BignumAgainstOpenssl, ModularExponentiation) {
  // Short exponents over every modulus size, odd and even, and a few full ones.
  for (int round = 0; round < 1200; ++round) {
    const int mw = rnd_.Words(1, 64);
    auto m = rnd_.Number(mw);
    if (round % 3 == 0) {
      m[0] &= ~1u;  // even: the long-division path
      // Clearing the low bit turns a one-word modulus of 1 into 0, which is not a valid modulus.
      if (mw == 1 && m[0] == 0) m[0] = 2;
    } else {
      m[0] |= 1u;
    }
    // Work grows with the bits of the exponent, so only every hundredth round uses up to 64 words.
    // Of those twelve rounds, four (0, 300, 600, 900) have an even modulus and eight an odd one,
    // so both paths see long exponents.
    const int ew = round % 100 == 0 ? rnd_.Words(1, 64) : rnd_.Words(1, 2);
    auto e = rnd_.Number(ew);
    // Every seventh round may use a base wider than the modulus, which has to be reduced before
    // the first multiplication.
    auto b = rnd_.Number(rnd_.Words(1, round % 7 == 0 ? 100 : mw));
    RsaLibBigNum* bm = Make(m);
    RsaLibBigNum* be = Make(e);
    RsaLibBigNum* bb = Make(b);
    BnPtr om = ToBn(bm), oe = ToBn(be), ob = ToBn(bb);
    BN_mod_exp(expect_.get(), ob.get(), oe.get(), om.get(), ctx_.get());
    RsaLibBigNum* r = RsaLibBigNumExp(bb, be, bm);
    ASSERT_NE(r, nullptr) << "round " << round;
    ASSERT_EQ(Hex(ToBn(r).get()), Hex(expect_.get())) << "exp round " << round << " modulus words " << mw;
    // The base is missing here because Exp consumed it.
    for (RsaLibBigNum* v : {bm, be, r}) RsaLibBigNumFree(v);
    ASSERT_EQ(RsaLibCountBigNumInUse, 0);
  }
}

}  // namespace
