// DES and the logon password functions: known answers of the cipher, the key
// derivation against the client's own derivation, and every refusal of
// decrypt_msg_hex, as tables.
#include "base/des.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/logon_password.h"
#include "support/logon_cipher.h"

namespace {

// Decodes pairs of hex digits into the bytes they spell, two digits per byte. The loop stops as
// soon as either digit of a pair is the terminator, so an odd trailing digit is dropped: "ABC"
// gives the single byte 0xAB. std::stoi throws on a pair it cannot parse.
std::string unhex(const char* hex) {
  std::string out;
  for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  return out;
}

// Lets the DES calls read a std::string's storage as unsigned bytes without a copy. The pointer is
// valid only while the string lives unchanged.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// One block of the cipher as three 16-digit hex strings (8 bytes each): key, plaintext and the
// ciphertext it must give.
struct KnownAnswer {
  const char* key;
  const char* plain;
  const char* cipher;
};

// Published single-DES answers, the weak keys included (they must be
// accepted, not refused).
constexpr KnownAnswer kSingle[] = {
    {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
    {"0E329232EA6D0D73", "8787878787878787", "0000000000000000"},
    {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
    {"0101010101010101", "0000000000000000", "8CA64DE9C1B123A7"},
    {"FEFEFEFEFEFEFEFE", "FFFFFFFFFFFFFFFF", "7359B2163E4EDC58"},
    {"3000000000000000", "1000000000000001", "958E6E627A05557B"},
};

// Each row schedules its key, encrypts the block in place and compares. It then decrypts the same
// buffer under the same schedule, so the round trip must give the plaintext back. SCOPED_TRACE
// tags any failure with the row's key.
TEST(Des, SingleKnownAnswersBothWays) {
  for (const KnownAnswer& k : kSingle) {
    SCOPED_TRACE(k.key);
    const std::string key = unhex(k.key);
    std::string block = unhex(k.plain);
    // The encrypt and decrypt calls take no key, so the schedule set here is state they read. It
    // must be set before every block call of a new key.
    des_schedule_key(bytes(key));
    des_encrypt_block(reinterpret_cast<uint8_t*>(block.data()));
    EXPECT_EQ(block, unhex(k.cipher));
    des_decrypt_block(reinterpret_cast<uint8_t*>(block.data()));
    EXPECT_EQ(block, unhex(k.plain));
  }
}

// A 16-byte key whose two halves are equal must give the same answer as single DES, because
// decrypting with the key undoes the first encryption.
TEST(Des, TwoKeyTripleDesIsEncryptDecryptEncrypt) {
  // Equal halves reduce to single DES, a published answer.
  std::string key = unhex("133457799BBCDFF1133457799BBCDFF1");
  std::string block = unhex("0123456789ABCDEF");
  // des3_schedule_key2 reads 16 bytes: the first 8 for the outer passes and the next 8 for the
  // middle pass, as the hand-built check below spells out.
  des3_schedule_key2(bytes(key));
  des3_encrypt_block(reinterpret_cast<uint8_t*>(block.data()));
  EXPECT_EQ(block, unhex("85E813540F0AB405"));

  // Different halves: the first key again in the third place.
  key = unhex("0123456789ABCDEF23456789ABCDEF01");
  // The expected block is built by hand from single-DES calls: encrypt with bytes 0..7, decrypt
  // with bytes 8..15, encrypt with bytes 0..7 again.
  const std::string plain = unhex("5468652071756663");
  block = plain;
  des3_schedule_key2(bytes(key));
  des3_encrypt_block(reinterpret_cast<uint8_t*>(block.data()));
  std::string expect = plain;
  des_schedule_key(bytes(key));
  des_encrypt_block(reinterpret_cast<uint8_t*>(expect.data()));
  des_schedule_key(bytes(key) + 8);
  des_decrypt_block(reinterpret_cast<uint8_t*>(expect.data()));
  des_schedule_key(bytes(key));
  des_encrypt_block(reinterpret_cast<uint8_t*>(expect.data()));
  EXPECT_EQ(block, expect);
  // The triple schedule is set again before decrypting, so the result does not depend on whether
  // the single-DES calls above changed it.
  des3_schedule_key2(bytes(key));
  des3_decrypt_block(reinterpret_cast<uint8_t*>(block.data()));
  EXPECT_EQ(block, plain);
}

// Sets a single-DES schedule, derives a key in between, then encrypts with no new schedule. The
// published answer only comes out if des_makekey left the caller's schedule as it was.
TEST(Des, KeyDerivationLeavesTheSchedulesAsItFoundThem) {
  const std::string key = unhex("133457799BBCDFF1");
  des_schedule_key(bytes(key));
  // A writable array, because des_makekey overwrites the text it is given (makekey below checks
  // this).
  char text[] = "0123456789abcdef0123456789abcdef";
  // des_makekey returns a heap block that the caller frees.
  free(des_makekey(text));
  std::string block = unhex("0123456789ABCDEF");
  des_encrypt_block(reinterpret_cast<uint8_t*>(block.data()));
  EXPECT_EQ(block, unhex("85E813540F0AB405"));
}

// Derives a key from a copy of text and checks the returned block. Its first byte must be the
// length 8, and every character of the copy must now be zero. It returns the 8 key bytes after the
// length byte and frees the block. On a null block it returns an empty string, so the callers'
// comparisons fail instead of reading through null.
std::string makekey(std::string text) {
  uint8_t* block = des_makekey(text.data());
  EXPECT_NE(block, nullptr);
  if (block == nullptr) return {};
  EXPECT_EQ(block[0], 8);
  for (char c : text) {
    EXPECT_EQ(c, '\0') << "the text is consumed";
  }
  // The key bytes sit at offsets 1 to 8, after the length byte.
  std::string key(reinterpret_cast<char*>(block + 1), 8);
  free(block);
  return key;
}

TEST(LogonPassword, KeyDerivation) {
  struct Row {
    std::string text;
    std::string same_as;  // derives the same key, or "" for the client's own derivation
  };
  // Each of the first four bytes loses only its top bit when it counts: 0xb0 becomes 0x30 ('0'),
  // 0xb1 becomes '1', 0xe1 becomes 'a' and 0xe2 becomes 'b', giving "01abxyz".
  const std::string high = std::string("\xb0\xb1\xe1\xe2") + "xyz";
  // Each row's key must equal the client's own derivation. A row with same_as must also equal the
  // key derived from that other text.
  const Row rows[] = {
      {"", ""},                                  // one pass even without text
      {"abc", ""},                               // one short chunk
      {"0123456789abcdef0123456789abcdef", ""},  // a challenge: four passes
      {"0123456789", ""},                        // a chunk and a part
      {high, std::string("01ab") + "xyz"},       // only 7 bits of a character count
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    const std::string key = makekey(r.text);
    EXPECT_EQ(key, testsupport::client_derive_key(r.text));
    if (!r.same_as.empty()) {
      EXPECT_EQ(key, makekey(r.same_as));
    }
  }
  // Texts that differ only after their 8th character: every chunk counts.
  EXPECT_NE(makekey("abcdefgh1"), makekey("abcdefgh2"));
  // These two 32-character texts differ only in the case of the last character, which lies in the
  // fourth 8-character chunk.
  EXPECT_NE(makekey("0123456789abcdef0123456789abcdef"),
            makekey("0123456789abcdef0123456789abcdeF"));
}

TEST(LogonPassword, Decryption) {
  const std::string challenge = "00112233445566778899aabbccddeeff";
  const std::string key = testsupport::client_derive_key(challenge);
  // A key block is a length byte followed by the 8 key bytes. Aggregate initialisation zeroes the
  // rest, and bad_block differs only in its length byte (7), which must be refused.
  uint8_t block[kKeyBlockSize] = {8};
  memcpy(block + 1, key.data(), 8);
  uint8_t bad_block[kKeyBlockSize] = {7};
  memcpy(bad_block + 1, key.data(), 8);

  // "secret" pads to one 8-byte block, so this is 16 hex digits; the rows cut and extend it around
  // that length.
  const std::string secret = testsupport::client_encrypt_hex(key, "secret");
  struct Row {
    const char* what;
    std::string hex;
    const uint8_t* key;
    int result;  // length, or -1
    std::string password;
  };
  // The rows show the rules. The input must be a whole number of 16-digit blocks, so 0, 8, 15, 17
  // and 24 digits are refused. Every character must be a hex digit, in either case. The last
  // plaintext byte is a padding count: 3 on "abcde\1\2\3" gives 5, and 8 over an 8-byte block
  // gives an empty password. Counts of 0, 9 and 255 are refused.
  const Row rows[] = {
      {"a password", secret, block, 6, "secret"},
      {"upper-case digits", testsupport::client_encrypt_hex(key, "secret", 0, true), block, 6,
       "secret"},
      {"plaintext ending in 3", testsupport::client_encrypt_raw_hex(key, "abcde\x01\x02\x03"),
       block, 5, "abcde"},
      {"padding bytes that are not zero end the password",
       testsupport::client_encrypt_hex(key, "pw", 'X'), block, 2, "pw"},
      {"a whole block of padding", testsupport::client_encrypt_hex(key, "12345678"), block, 8,
       "12345678"},
      {"padding the size of the text: no password",
       testsupport::client_encrypt_raw_hex(key, std::string(7, 'x') + "\x08"), block, 0, ""},
      {"two blocks", testsupport::client_encrypt_hex(key, "a longer secret"), block, 15,
       "a longer secret"},
      {"key block of another length", secret, bad_block, -1, ""},
      {"empty", "", block, -1, ""},
      {"half a block", secret.substr(0, 8), block, -1, ""},
      {"one digit short", secret.substr(0, 15), block, -1, ""},
      {"one digit over", secret + "0", block, -1, ""},
      {"a block and a half", secret + secret.substr(0, 8), block, -1, ""},
      {"not a hex digit", "g" + secret.substr(1), block, -1, ""},
      {"a blank", secret.substr(0, 15) + " ", block, -1, ""},
      {"padding count 0", testsupport::client_encrypt_raw_hex(key, std::string(7, 'x') + '\0'),
       block, -1, ""},
      {"padding count above the length",
       testsupport::client_encrypt_raw_hex(key, std::string(7, 'x') + "\x09"), block, -1, ""},
      {"padding count 255", testsupport::client_encrypt_raw_hex(key, std::string(7, 'x') + "\xff"),
       block, -1, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    char* out = nullptr;
    // Arguments: key block (length byte first), hex text, its digit count, and where to store the
    // malloc'd plaintext.
    const int n = decrypt_msg_hex(r.key, r.hex.c_str(), static_cast<int>(r.hex.size()), &out);
    ASSERT_EQ(n, r.result);
    // On a refusal the output pointer must stay null, so there is nothing for the caller to free.
    if (n < 0) {
      EXPECT_EQ(out, nullptr);
      continue;
    }
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out), r.password);
    // The buffer covers the whole decoded size, hex length / 2, and every byte from the password's
    // end onward must be zero. For "pw" in one block, out[2] to out[7] are zero.
    for (size_t i = static_cast<size_t>(n); i < r.hex.size() / 2; ++i) EXPECT_EQ(out[i], '\0');
    free(out);
  }
}

// The worked examples of the protocol notes (docs/protocol.md and
// docs/zentsd-protocol.md) with the default key they give: a client written
// from a note alone must log on.
TEST(LogonPassword, WorkedExamplesOfTheProtocolNotes) {
  // The first 24 bytes of kDesDefaultKey must match these digits byte for byte.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(kDesDefaultKey), 24),
            unhex("5a3e91c4276bd80fa1743ce952881db64fc2970a6e35fb21"));
  struct Example {
    std::string challenge;
    const char* key;
    const char* cipher;
  };
  const Example examples[] = {
      {"3f1c0a9e5b7d2c4e8a6f0b1d3c5e7a9b", "8aa87465707cfe73", "7e66066d67290caa"},
      {"0123456789abcdef0123456789abcdef", "1fe8e3d35b5153d9", "2e698e5e87ceba81"},
  };
  // Each example is taken by copy: des_makekey needs a writable buffer and zeroes the challenge it
  // consumes, and the table stays intact.
  for (Example e : examples) {
    SCOPED_TRACE(e.challenge);
    uint8_t* key = des_makekey(e.challenge.data());
    ASSERT_NE(key, nullptr);
    const std::string k(reinterpret_cast<char*>(key + 1), 8);
    EXPECT_EQ(k, unhex(e.key));
    // The client's encryption of "secret" under the derived key must reproduce the example's
    // ciphertext, and the server must decrypt it back below.
    EXPECT_EQ(testsupport::client_encrypt_hex(k, "secret"), e.cipher);
    char* out = nullptr;
    // The whole key block, length byte included, is passed; 16 is the digit count of one block.
    EXPECT_EQ(decrypt_msg_hex(key, e.cipher, 16, &out), 6);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "secret");
    free(out);
    free(key);
  }
}

// Both buffers hold kChallengeLen characters plus the terminator. Two calls must give different
// 32-character strings of lowercase hex digits.
TEST(LogonPassword, ChallengeIsRandomLowercaseHex) {
  char a[kChallengeLen + 1], b[kChallengeLen + 1];
  ASSERT_EQ(make_challenge(a), 0);
  ASSERT_EQ(make_challenge(b), 0);
  EXPECT_EQ(strlen(a), 32u);
  EXPECT_EQ(strspn(a, "0123456789abcdef"), 32u);
  EXPECT_STRNE(a, b);
}

}  // namespace
