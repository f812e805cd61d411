/*
 * Runs the certificate store calls against a temporary drive C:, where each user store is a folder
 * of PEM files under .win32/certificates. Put writes PEM text into such a folder, and Walk reads a
 * store back through open, find and close as a list of DER strings, which the tests compare with
 * testcert::Der. Other tests load the module by name, try stores that must not open, and use a
 * context after its store is closed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host_files.h"
#include "test_certs.h"
#include "win32.h"

namespace {

class CryptTest : public ::testing::Test {
 protected:
  // Environment settings outlast a test, so the drive is pointed at this test's own folder and
  // WIN32_NO_MODULE, which one test sets, is cleared.
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    c_ = temp_ / "c";
    std::filesystem::create_directories(c_);
    setenv("WIN32_DRIVE_C", c_.c_str(), 1);
    unsetenv("WIN32_NO_MODULE");
  }
  // Creates the store's folder if needed; a file of the same name is replaced.
  void Put(const std::string& store, const std::string& file, const std::string& text) const {
    std::filesystem::create_directories(c_ + "/.win32/certificates/" + store);
    std::ofstream(c_ + "/.win32/certificates/" + store + "/" + file, std::ios::binary) << text;
  }
  // The DER bytes of each certificate of a store, in the order the layer gives them.
  static std::vector<std::string> Walk(const char16_t* name, bool& opened) {
    std::vector<std::string> out;
    HCERTSTORE store = CertOpenSystemStoreW(0, name);
    // Tells a store that did not open from an empty one, since both give an empty list.
    opened = store != nullptr;
    if (!store) return out;
    PCCERT_CONTEXT ctx = nullptr;
    // Each call takes the previous context and, by the API's contract, frees it, so the loop needs
    // no free of its own. The bytes are copied out before the next call.
    while ((ctx = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr, ctx)))
      out.emplace_back(reinterpret_cast<const char*>(ctx->pbCertEncoded), ctx->cbCertEncoded);
    EXPECT_TRUE(CertCloseStore(store, 0));
    return out;
  }

  testsupport::TempDir temp_{"crypt"};
  std::string c_;
};

TEST_F(CryptTest, Crypt32IsBuiltInUnderAnySpellingAndCanBeTakenAway) {
  for (const char16_t* name : {u"Crypt32", u"crypt32.dll", u"CRYPT32.DLL"}) {
    HMODULE m = LoadLibraryW(name);
    ASSERT_NE(nullptr, m) << w32::Utf16ToUtf8(name);
    EXPECT_NE(nullptr, GetProcAddress(m, "CertOpenSystemStoreW"));
    EXPECT_NE(nullptr, GetProcAddress(m, "CertFindCertificateInStore"));
    EXPECT_NE(nullptr, GetProcAddress(m, "CertCloseStore"));
    // A name the layer does not offer gives null and an error, not a stub.
    EXPECT_EQ(nullptr, GetProcAddress(m, "CertGetNameStringW"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError());
    EXPECT_TRUE(FreeLibrary(m));
  }
  // At most one ".dll" is dropped from a name, and a part of the name is not enough.
  for (const char16_t* name : {u"Crypt", u"user32", u"crypt32.dll.dll", u""}) {
    EXPECT_EQ(nullptr, LoadLibraryW(name)) << w32::Utf16ToUtf8(name);
    EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());
  }
  // The list is split at semicolons and the blank after one is ignored. The entry "crypt32.dll"
  // also blocks "Crypt32", so case and ending do not matter here either.
  setenv("WIN32_NO_MODULE", "user32; crypt32.dll", 1);
  EXPECT_EQ(nullptr, LoadLibraryW(u"Crypt32"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());
}

TEST_F(CryptTest, UserStoresStartEmptyAndListFilesInNameOrder) {
  bool opened = false;
  EXPECT_TRUE(Walk(u"CA", opened).empty());
  EXPECT_TRUE(opened);
  EXPECT_TRUE(Walk(u"MY", opened).empty());
  EXPECT_TRUE(opened);
  // Nothing has been put into MY yet: opening the store made its folder.
  EXPECT_TRUE(std::filesystem::is_directory(c_ + "/.win32/certificates/MY"));
  const testcert::Authority a = testcert::MakeAuthority("a"), b = testcert::MakeAuthority("b"),
                            x = testcert::MakeAuthority("x", &a);
  // Two certificates in one file, with text around them; a broken block is skipped.
  Put("CA", "2.pem", "comment\n" + b.pem + "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n" + x.pem);
  // Written after 2.pem yet listed first, so the file name decides and not the time of writing.
  // Within 2.pem the order is that of the text, which gives a, b, x.
  Put("CA", "1.pem", a.pem);
  Put("MY", "only.pem", x.pem);
  std::vector<std::string> ca = Walk(u"CA", opened);
  ASSERT_EQ(3u, ca.size());
  EXPECT_EQ(testcert::Der(a.pem), ca[0]);
  EXPECT_EQ(testcert::Der(b.pem), ca[1]);
  EXPECT_EQ(testcert::Der(x.pem), ca[2]);
  std::vector<std::string> my = Walk(u"MY", opened);
  ASSERT_EQ(1u, my.size());
  EXPECT_EQ(testcert::Der(x.pem), my[0]);
  // The host's bundle is the root store.
  std::vector<std::string> root = Walk(u"ROOT", opened);
  EXPECT_TRUE(opened);
  // The content depends on the host, so only its presence is checked; the host must have a
  // certificate bundle.
  EXPECT_FALSE(root.empty());
}

TEST_F(CryptTest, OtherStoresAndBrokenFoldersDoNotOpen) {
  EXPECT_EQ(nullptr, CertOpenSystemStoreW(0, u"TrustedPeople"));
  std::filesystem::create_directories(c_ + "/.win32/certificates");
  // A plain file takes the place of the store's folder, so the folder can be neither read nor
  // made.
  std::ofstream(c_ + "/.win32/certificates/CA") << "a file, no folder";
  EXPECT_EQ(nullptr, CertOpenSystemStoreW(0, u"CA"));
  // The address is valid memory but no store handle, and the close refuses it.
  EXPECT_FALSE(CertCloseStore(reinterpret_cast<HCERTSTORE>(&c_), 0));
}

// A context is its own copy: it outlives the store's close, and freeing it twice is harmless.
TEST_F(CryptTest, ContextsOutliveTheirStore) {
  const testcert::Authority a = testcert::MakeAuthority("a");
  Put("MY", "a.pem", a.pem);
  HCERTSTORE store = CertOpenSystemStoreW(0, u"MY");
  ASSERT_NE(nullptr, store);
  PCCERT_CONTEXT ctx = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr, nullptr);
  ASSERT_NE(nullptr, ctx);
  // With flags 0 the close succeeds even though ctx is still held.
  ASSERT_TRUE(CertCloseStore(store, 0));
  EXPECT_EQ(testcert::Der(a.pem), std::string(reinterpret_cast<const char*>(ctx->pbCertEncoded), ctx->cbCertEncoded));
  EXPECT_TRUE(CertFreeCertificateContext(ctx));
  EXPECT_TRUE(CertFreeCertificateContext(ctx));
}

}  // namespace
