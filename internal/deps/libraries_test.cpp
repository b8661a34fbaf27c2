// One trivial real call into each library that has no owning package yet: OpenSSL Ed25519,
// libarchive, RE2, ICU, {fmt}, Qt and libqrencode.

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <qrencode.h>
#include <re2/re2.h>
#include <unicode/unistr.h>

#include <QByteArray>
#include <QImage>
#include <QPainter>
#include <string>
#include <vector>

namespace {

TEST(OpenSSL, Ed25519SignAndVerify) {
  EVP_PKEY* key = nullptr;
  // A fresh key pair is generated on each run, so the test needs no key material on disk.
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  ASSERT_EQ(EVP_PKEY_keygen_init(kctx), 1);
  ASSERT_EQ(EVP_PKEY_keygen(kctx, &key), 1);
  EVP_PKEY_CTX_free(kctx);

  const std::string msg = "update manifest";
  // An Ed25519 signature is 64 bytes; sigLen goes in as the buffer size and comes back as the
  // length written.
  unsigned char sig[64];
  size_t sigLen = sizeof(sig);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Ed25519 signs in one shot with no separate digest, hence the null digest type and the one-call
  // DigestSign rather than update and final steps.
  ASSERT_EQ(EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key), 1);
  ASSERT_EQ(EVP_DigestSign(md, sig, &sigLen, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()), 1);
  EVP_MD_CTX_free(md);

  auto verify = [&](const std::string& m) {
    EVP_MD_CTX* v = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(v, nullptr, nullptr, nullptr, key);
    int rc = EVP_DigestVerify(v, sig, sigLen, reinterpret_cast<const unsigned char*>(m.data()), m.size());
    EVP_MD_CTX_free(v);
    return rc == 1;
  };
  EXPECT_TRUE(verify(msg));
  // One appended byte must make verification fail.
  EXPECT_FALSE(verify(msg + "!"));
  EVP_PKEY_free(key);
}

TEST(LibArchive, WritesAndReadsTarBz2InMemory) {
  // The 64 KiB buffer holds the whole archive; used reports how many bytes the writer filled, and
  // only those are handed to the reader.
  std::vector<char> buf(1 << 16);
  size_t used = 0;
  archive* w = archive_write_new();
  archive_write_add_filter_bzip2(w);
  archive_write_set_format_pax_restricted(w);
  ASSERT_EQ(archive_write_open_memory(w, buf.data(), buf.size(), &used), ARCHIVE_OK);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "pack/model.onnx");
  archive_entry_set_size(e, 5);
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_write_header(w, e);
  archive_write_data(w, "hello", 5);
  archive_entry_free(e);
  archive_write_close(w);
  archive_write_free(w);

  archive* r = archive_read_new();
  archive_read_support_filter_bzip2(r);
  archive_read_support_format_tar(r);
  ASSERT_EQ(archive_read_open_memory(r, buf.data(), used), ARCHIVE_OK);
  archive_entry* re = nullptr;
  ASSERT_EQ(archive_read_next_header(r, &re), ARCHIVE_OK);
  EXPECT_STREQ(archive_entry_pathname(re), "pack/model.onnx");
  char data[16] = {};
  // The buffer is zeroed and larger than the five bytes read, so EXPECT_STREQ finds a terminator.
  EXPECT_EQ(archive_read_data(r, data, sizeof(data)), 5);
  EXPECT_STREQ(data, "hello");
  archive_read_free(r);
}

TEST(RE2, MatchesInLinearTime) {
  EXPECT_TRUE(RE2::FullMatch("sk-abcdef123456", R"(sk-[A-Za-z0-9]{8,})"));
  std::string evil(5000, 'a');
  // This pattern on a long run of a's with no match backtracks exponentially in a backtracking
  // engine; RE2 must still answer.
  EXPECT_FALSE(RE2::FullMatch(evil + "!", "(a+)+$"));
}

TEST(ICU, LowerCasesBeyondAscii) {
  std::string out;
  icu::UnicodeString::fromUTF8("ÀÉÎ ΣΑΣ İ").toLower().toUTF8String(out);
  EXPECT_EQ(out, "àéî σας i̇");
}

TEST(Fmt, Formats) { EXPECT_EQ(fmt::format("{}-{:03d}", "qv", 7), "qv-007"); }

TEST(Qt, PaintsOffscreen) {
  QImage img(8, 8, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  // Red covers only the top-left 4×4 square, so pixel (1,1) is red and pixel (6,6) keeps the
  // transparent fill.
  p.fillRect(0, 0, 4, 4, QColor(255, 0, 0));
  p.end();
  EXPECT_EQ(img.pixelColor(1, 1), QColor(255, 0, 0));
  EXPECT_EQ(img.pixelColor(6, 6).alpha(), 0);
}

TEST(QREncode, EncodesUrl) {
  // Version 0 lets the library pick the smallest version that fits; 21 modules is the width of
  // version 1, the smallest symbol.
  QRcode* qr = QRcode_encodeString("https://example.invalid/pay?order=1", 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  ASSERT_NE(qr, nullptr);
  EXPECT_GE(qr->width, 21);
  QRcode_free(qr);
}

}  // namespace
