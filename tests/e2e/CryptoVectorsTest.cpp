// Known-answer tests from published vectors for every primitive we wire up.
#include <gtest/gtest.h>

#include "Hex.hpp"
#include "base/Base64.hpp"
#include "e2e/Crypto.hpp"

namespace {

// A string_view made from a literal stops before its terminating zero, so no zero byte joins the
// input and "" gives an empty vector.
std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// RFC 5869, appendix A, test cases 1 and 3.
TEST(CryptoVectors, HkdfSha256Rfc5869) {
  // The arguments run key material, salt, info, output length. 42 bytes exceed one 32-byte HMAC
  // block, so a second block must be chained and cut to 10 bytes.
  EXPECT_EQ(tohex(crypto::hkdfSha256(unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
                                     unhex("000102030405060708090a0b0c"),
                                     unhex("f0f1f2f3f4f5f6f7f8f9"), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  EXPECT_EQ(
      tohex(crypto::hkdfSha256(unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), {}, {}, 42)),
      "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

// RFC 4231, test cases 1, 2 and 6 (a key longer than the block).
TEST(CryptoVectors, HmacSha256Rfc4231) {
  EXPECT_EQ(tohex(crypto::hmacSha256(unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
                                     bytesOf("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(tohex(crypto::hmacSha256(bytesOf("Jefe"), bytesOf("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // SHA-256 works in 64-byte blocks, so HMAC first replaces this 131-byte key with its 32-byte
  // digest; the two shorter keys above are only padded with zeros.
  EXPECT_EQ(
      tohex(crypto::hmacSha256(std::vector<std::uint8_t>(131, 0xaa),
                               bytesOf("Test Using Larger Than Block-Size Key - Hash Key First"))),
      "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// RFC 7914, section 11 (PBKDF2-HMAC-SHA256), first 32 bytes of each output.
TEST(CryptoVectors, Pbkdf2Sha256Rfc7914) {
  // The RFC lists 64-byte outputs. PBKDF2 computes each 32-byte block on its own, so the first
  // half equals a 32-byte result.
  EXPECT_EQ(tohex(crypto::pbkdf2Sha256("passwd", bytesOf("salt"), 1)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
  EXPECT_EQ(tohex(crypto::pbkdf2Sha256("Password", bytesOf("NaCl"), 80000)),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56");
}

// McGrew and Viega's GCM paper, test cases 13 to 15: AES-256, 96-bit IV, no
// additional data.
TEST(CryptoVectors, AesGcmSpecificationCases) {
  struct Case {
    const char *key, *iv, *plaintext, *ciphertext, *tag;
  };
  // Case keeps only pointers, so this string has to outlive the loop that reads k15.c_str().
  const std::string k15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
  for (const Case& c : {
           Case{"0000000000000000000000000000000000000000000000000000000000000000",
                "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
           Case{"0000000000000000000000000000000000000000000000000000000000000000",
                "000000000000000000000000", "00000000000000000000000000000000",
                "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
           Case{k15.c_str(), "cafebabefacedbaddecaf888",
                "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
                "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
                "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
                "b094dac5d93471bdec1a502270e3cc6c"},
       }) {
    const auto key = unhex(c.key), iv = unhex(c.iv), plaintext = unhex(c.plaintext);
    // A fixed-size span needs exactly as many bytes as its type says, so a key in the table must
    // have 64 hex digits and an IV 24. The spans point into key and iv, which therefore stay named
    // locals.
    const auto sealed =
        crypto::aesGcmSeal(std::span<const std::uint8_t, 32>(key.data(), 32),
                           std::span<const std::uint8_t, 12>(iv.data(), 12), plaintext);
    // The tag follows the ciphertext directly: the first case, with no plaintext, seals to the 16
    // tag bytes alone.
    EXPECT_EQ(tohex(sealed), std::string(c.ciphertext) + c.tag);
    std::vector<std::uint8_t> opened;
    EXPECT_TRUE(crypto::aesGcmOpen(std::span<const std::uint8_t, 32>(key.data(), 32),
                                   std::span<const std::uint8_t, 12>(iv.data(), 12), sealed,
                                   opened));
    EXPECT_EQ(opened, plaintext);
  }
}

// RFC 4648, section 10, and the strictness rules.
TEST(Base64, EncodesRfc4648AndDecodesOnlyStrictText) {
  // Lengths 0 to 6 cover each remainder by 3: one byte left over ends in two '=', two bytes in one
  // '='.
  const std::pair<const char*, const char*> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(base64::encode(bytesOf(plain)), encoded);
    EXPECT_EQ(base64::decode(encoded), bytesOf(plain));
  }
  // '+' is 62 and '/' is 63, so the bits 111110 111111 111110 111111 regroup as fb ff bf.
  EXPECT_EQ(base64::decode("+/+/"), unhex("fbffbf"));
  // Refused here: missing padding, white space, a group of padding alone, a single character (6
  // bits, less than a byte), text after padding, the URL-safe alphabet and misplaced '='.
  for (const char* bad :
       {"Zg", "Zg=", "Zm9v\n", " Zm9v", "Zm9v====", "Z===", "Zg==Zg==", "Zm-_", "Zm9=v", "=Zm9"}) {
    EXPECT_FALSE(base64::decode(bad)) << bad;
  }
}

}  // namespace
