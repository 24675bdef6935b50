/*
 * Computes SHA-256 over data given in pieces and returns it as lowercase hex. CSha256::Update()
 * compresses whole 64-byte blocks as they come and keeps the remainder in m_pending; Hex() pads
 * that remainder, compresses it and starts the object afresh. The constructor picks between a
 * portable compression and one using the processor's SHA instructions. Both work on the same
 * eight-word state and must give identical results, so a change to one has to be matched in the
 * other.
 */
#include "rules/Digest.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace vulfix_scan {

namespace {

constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// nBits must lie between 1 and 31: a shift by 32 is undefined.
constexpr std::uint32_t Rotate(std::uint32_t n, int nBits) {
  return (n >> nBits) | (n << (32 - nBits));
}

// Mixes one 64-byte block into the state. The words are assembled from bytes, most significant
// first, so the result does not depend on the machine's byte order or on the block's alignment.
void Compress(std::uint32_t state[8], const unsigned char* pBlock) {
  std::uint32_t w[64];
  for (int i = 0; i < 16; ++i) {
    w[i] = std::uint32_t{pBlock[4 * i]} << 24 | std::uint32_t{pBlock[4 * i + 1]} << 16 |
           std::uint32_t{pBlock[4 * i + 2]} << 8 | std::uint32_t{pBlock[4 * i + 3]};
  }
  // The sixteen words of the block are extended to one word per round; additions wrap modulo 2^32,
  // as the algorithm requires.
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 = Rotate(w[i - 15], 7) ^ Rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = Rotate(w[i - 2], 17) ^ Rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t t1 = h + (Rotate(e, 6) ^ Rotate(e, 11) ^ Rotate(e, 25)) +
                             ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    const std::uint32_t t2 =
        (Rotate(a, 2) ^ Rotate(a, 13) ^ Rotate(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The rounds' result is added to the state they began with, which chains each block to those
  // before it.
  state[0] += a, state[1] += b, state[2] += c, state[3] += d;
  state[4] += e, state[5] += f, state[6] += g, state[7] += h;
}

// With nBlocks 0 the state is left as it was; Update() relies on this for data shorter than a
// block.
void CompressPortable(std::uint32_t state[8], const unsigned char* pBlocks, std::size_t nBlocks) {
  for (; nBlocks > 0; --nBlocks, pBlocks += 64) {
    Compress(state, pBlocks);
  }
}

#if defined(__x86_64__)
// The same with the SHA extensions: the state held as ABEF and CDGH, as the instructions take it,
// each group of four rounds given its four words of the schedule and their constants.
__attribute__((target("sha,sse4.1"))) void CompressWithInstructions(std::uint32_t state[8],
                                                                    const unsigned char* pBlocks,
                                                                    std::size_t nBlocks) {
  // Reverses the bytes within each 32-bit word, since the message is big-endian and the load is
  // not.
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The vector names list words from the highest lane to the lowest, so state[0], loaded lowest,
  // stands last in dcba.
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  hgfe = _mm_shuffle_epi32(hgfe, 0x1B);  // EFGH
  __m128i abef = _mm_alignr_epi8(cdab, hgfe, 8);
  __m128i cdgh = _mm_blend_epi16(hgfe, cdab, 0xF0);
  for (; nBlocks > 0; --nBlocks, pBlocks += 64) {
    const __m128i abefBefore = abef;
    const __m128i cdghBefore = cdgh;
    __m128i words[4];  // the schedule's last sixteen words, four to a group
    for (int nGroup = 0; nGroup < 16; ++nGroup) {
      // The four groups form a ring: from the fifth on, the slot still holds the words sixteen
      // back, which are the ones replaced. Group 4 turns W0 to W3 into W16 to W19, taking W1 to
      // W4, W9 to W12 and the last words of group 3.
      __m128i& here = words[nGroup % 4];
      if (nGroup < 4) {
        here = _mm_shuffle_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(pBlocks + 16 * nGroup)), byteSwap);
      } else {
        // W[t] = W[t-16] + s0(W[t-15]) + W[t-7] + s1(W[t-2]), four at a time.
        __m128i next = _mm_sha256msg1_epu32(here, words[(nGroup + 1) % 4]);
        next = _mm_add_epi32(next,
                             _mm_alignr_epi8(words[(nGroup + 3) % 4], words[(nGroup + 2) % 4], 4));
        here = _mm_sha256msg2_epu32(next, words[(nGroup + 3) % 4]);
      }
      __m128i message = _mm_add_epi32(
          here, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRound[4 * nGroup])));
      // Each instruction does two rounds with the low two words of the message and returns the new
      // ABEF. The old ABEF is by then the new CDGH, so the two variables swap roles, and the
      // second call swaps them back. The shuffle between them brings down the upper two words.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
      message = _mm_shuffle_epi32(message, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, message);
    }
    abef = _mm_add_epi32(abef, abefBefore);
    cdgh = _mm_add_epi32(cdgh, cdghBefore);
  }
  // Undoes the rearrangement made on entry, so that state holds A to H in order again and either
  // compression can continue from it.
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), _mm_alignr_epi8(dchg, feba, 8));
}

// CPUID: leaf 7's EBX bit 29 says SHA, leaf 1's ECX bit 19 SSE4.1.
bool HasInstructions() {
  // The processor is asked once, on the first call; later calls reuse the answer.
  // CompressWithInstructions() must not run when this is false, as the processor would fault on
  // its instructions.
  static const bool bHas = [] {
    unsigned nA = 0, nB = 0, nC = 0, nD = 0;
    if (__get_cpuid(1, &nA, &nB, &nC, &nD) == 0 || (nC & (1u << 19)) == 0) {
      return false;
    }
    return __get_cpuid_count(7, 0, &nA, &nB, &nC, &nD) != 0 && (nB & (1u << 29)) != 0;
  }();
  return bHas;
}
#else
// Lets CSha256::Compress() build unchanged on other processors; HasInstructions() is false there,
// so the portable way is chosen.
void CompressWithInstructions(std::uint32_t state[8], const unsigned char* pBlocks,
                              std::size_t nBlocks) {
  CompressPortable(state, pBlocks, nBlocks);
}

bool HasInstructions() {
  return false;
}
#endif

}  // namespace

CSha256::CSha256(Way eWay) : m_bInstructions(eWay == Way::kFastest && HasInstructions()) {}

void CSha256::Compress(const unsigned char* pBlocks, std::size_t nBlocks) {
  if (m_bInstructions) {
    CompressWithInstructions(m_state, pBlocks, nBlocks);
  } else {
    CompressPortable(m_state, pBlocks, nBlocks);
  }
}

// Between calls m_nPending stays below a full block. Given 100 bytes and then 50, the first call
// compresses 64 and keeps 36; the second takes 28 to fill the block, compresses it and keeps 22.
void CSha256::Update(std::string_view data) {
  const auto* pData = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t nLeft = data.size();
  m_nBytes += nLeft;
  if (m_nPending > 0) {
    const std::size_t nTaken = std::min(nLeft, sizeof m_pending - m_nPending);
    std::memcpy(m_pending + m_nPending, pData, nTaken);
    m_nPending += nTaken;
    pData += nTaken;
    nLeft -= nTaken;
    // Still short of a block: returning here keeps the pending bytes, which the copy at the end
    // would overwrite.
    if (m_nPending < sizeof m_pending) {
      return;
    }
    Compress(m_pending, 1);
    m_nPending = 0;
  }
  Compress(pData, nLeft / 64);
  pData += nLeft / 64 * 64;
  nLeft %= 64;
  std::memcpy(m_pending, pData, nLeft);
  m_nPending = nLeft;
}

// Ends the message, so the object is then as newly constructed, with the same way of compressing,
// and the next Update() begins another message.
std::string CSha256::Hex() {
  // The tail, a 1 bit, zeros, and the length in bits: one block or two.
  unsigned char tail[128] = {};
  std::memcpy(tail, m_pending, m_nPending);
  tail[m_nPending] = 0x80;
  // The 0x80 byte and the eight length bytes must fit after the tail: 55 pending bytes make
  // exactly 64 and one block, 56 make 65 and need two.
  const std::size_t nTailBlocks = m_nPending + 1 + 8 <= 64 ? 1 : 2;
  const std::uint64_t nBits = m_nBytes * 8;
  // The length goes in the last eight bytes, most significant first: i = 0 puts the lowest byte at
  // the very end.
  for (int i = 0; i < 8; ++i) {
    tail[nTailBlocks * 64 - 1 - static_cast<std::size_t>(i)] =
        static_cast<unsigned char>(nBits >> (8 * i));
  }
  Compress(tail, nTailBlocks);
  std::string strHex;
  // Eight digits and the terminating NUL; the zero padding keeps the digest at 64 characters.
  char szWord[9];
  for (const std::uint32_t nWord : m_state) {
    std::snprintf(szWord, sizeof szWord, "%08x", static_cast<unsigned>(nWord));
    strHex += szWord;
  }
  *this = CSha256(m_bInstructions ? Way::kFastest : Way::kPortable);
  return strHex;
}

std::string Sha256Hex(std::string_view data) {
  CSha256 digest;
  digest.Update(data);
  return digest.Hex();
}

}  // namespace vulfix_scan
