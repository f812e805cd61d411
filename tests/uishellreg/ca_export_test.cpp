/*
 * Checks the export of CA certificates into one PEM file, and what a TLS channel accepts when it
 * verifies against that file. The fixture places PEM files in directories that act as the user's
 * "CA" and "MY" stores, runs the exporter on a C: path and reads the result back through the host
 * directory behind that drive. Expected contents are built from Qt's own system list and compared
 * byte for byte, so order and formatting count too. Further tests take away the Crypt32 module,
 * fill up the drive, and connect to a simulated NAS.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <QSslCertificate>
#include <QSslConfiguration>

#include <filesystem>
#include <fstream>
#include <string>

#include "ca-certificate-exporter.h"
#include "channel.h"
#include "log_lines.h"
#include "logger.h"
#include "nas_sim.h"
#include "proto-common.h"
#include "proto-error.h"
#include "shellreg_fixture.h"
#include "test_certs.h"

namespace {

class CaExportTest : public ShellRegTest {
 protected:
  void SetUp() override {
    ShellRegTest::SetUp();
    // The Crypt32 test sets this variable and leaves it set, so each test starts by clearing it.
    unsetenv("WIN32_NO_MODULE");
    std::filesystem::create_directories(c_ + "/data");
    for (const char* s : {"CA", "MY"}) std::filesystem::create_directories(c_ + "/.win32/certificates/" + s);
  }
  // Opening the stream truncates a file of the same name but creates no directory, so the store's
  // directory must exist already.
  void Put(const std::string& store, const std::string& file, const std::string& pem) const {
    std::ofstream(c_ + "/.win32/certificates/" + store + "/" + file, std::ios::binary) << pem;
  }
  int Export() const { return CaCertificateExporter(QStringLiteral("C:\\data\\certs.pem")).exportCertificates(); }
  std::string Written() const { return ReadHost("data/certs.pem"); }
  // Joins the system certificates in the order Qt returns them; the exported file has to keep that
  // order to compare equal.
  static std::string QtList() {
    std::string pem;
    for (const QSslCertificate& c : QSslConfiguration::systemCaCertificates()) pem += c.toPem().toStdString();
    return pem;
  }
  // A certificate's PEM as Qt writes it, so it compares with the file byte for byte.
  static std::string AsQt(const std::string& pem) {
    return QSslCertificate(QByteArray::fromStdString(pem)).toPem().toStdString();
  }
};

TEST_F(CaExportTest, EmptyUserStoresGiveExactlyTheSystemList) {
  // With an empty system list the comparison below would pass for an empty file and prove nothing.
  ASSERT_FALSE(QtList().empty());
  EXPECT_EQ(0, Export());
  EXPECT_EQ(QtList(), Written());
}

// Only the system's roots are anchors: an intermediate of "CA" follows them; a self-signed
// "CA" entry and anything of "MY" stay out.
TEST_F(CaExportTest, OnlyIntermediatesOfTheCaStoreFollowTheSystemList) {
  const testcert::Authority root = testcert::MakeAuthority("private root");
  // Signed by root, which makes it an intermediate; the two authorities made without an issuer are
  // self-signed.
  const testcert::Authority inter = testcert::MakeAuthority("intermediate", &root);
  const testcert::Authority personal = testcert::MakeAuthority("personal");
  Put("CA", "a-root.pem", root.pem);
  Put("CA", "b-inter.pem", inter.pem);
  // This file also holds the intermediate that "CA" has. The expected output contains it once, so
  // a copy taken from "MY" would show.
  Put("MY", "mine.pem", personal.pem + inter.pem);
  ASSERT_EQ(0, Export());
  EXPECT_EQ(QtList() + AsQt(inter.pem), Written());

  // The next start writes the file from scratch.
  std::filesystem::remove(c_ + "/.win32/certificates/CA/b-inter.pem");
  // If the export appended to the existing file or kept parts of it, the removed intermediate
  // would still be found.
  ASSERT_EQ(0, Export());
  EXPECT_EQ(QtList(), Written());
}

TEST_F(CaExportTest, WithoutCrypt32TheSystemListIsWrittenAlone) {
  const std::string dir = c_ + "/log";
  std::filesystem::create_directories(dir);
  std::ofstream(c_ + "/levels.conf") << "default_component=7\n";
  ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "C:\\log\\ui.log", "C:\\levels.conf", 50));
  const testcert::Authority root = testcert::MakeAuthority("root");
  // An intermediate that would be exported if the store could be read, so its absence below shows
  // that the store was skipped. The export still returns 0.
  Put("CA", "inter.pem", testcert::MakeAuthority("inter", &root).pem);
  setenv("WIN32_NO_MODULE", "Crypt32", 1);
  EXPECT_EQ(0, Export());
  Logger::Destroy();
  EXPECT_EQ(QtList(), Written());
  EXPECT_TRUE(testsupport::HasLogLine(testsupport::ReadHostFile(dir + "/ui.log"),
                                      {"ui-client2/ca-certificate-exporter.cpp", "[ERROR]",
                                       "Cannot find Crypt32 library\r\n", "Cannot find Crypt32", "../ui-client2/"},
                                      true));
}

// A file that cannot be written in whole leaves the old one as it was.
TEST_F(CaExportTest, AFailedWriteKeepsTheOldFile) {
  const std::string data = c_ + "/data";
  // A separate mount namespace with private propagation keeps the small tmpfs invisible to the
  // rest of the system. This needs privileges, so the test is skipped where any of the three calls
  // fails.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tessary-test", data.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "no mount namespace for a small drive";
  const std::string old = "-----BEGIN CERTIFICATE-----\nold\n-----END CERTIFICATE-----\n";
  std::ofstream(data + "/certs.pem") << old;
  {
    // Up to 80 KiB go into a 64 KiB drive, so the stream fails and ends the loop early. The old
    // certificate file was written before this and already has its space.
    std::ofstream fill(data + "/fill", std::ios::binary);
    const std::string block(1024, 'x');
    for (int i = 0; i < 80 && fill; ++i) fill << block;
  }
  // The list alone must be larger than the whole drive, or the export might succeed and the test
  // would not reach the failure.
  ASSERT_GT(QtList().size(), 64u * 1024) << "the system list fits the small drive";
  EXPECT_EQ(-1, Export());
  EXPECT_EQ(old, Written());
  umount2(data.c_str(), MNT_DETACH);
}

// The written file as a verified channel's CA file: the simulator's own authority, imported
// only as a personal certificate or as a self-signed "CA" entry, anchors nothing.
TEST_F(CaExportTest, AnAuthorityOnlyInTheUserStoresDoesNotVerifyTheNas) {
  NasSim sim;
  ASSERT_TRUE(sim.Start()) << sim.error();
  const std::string ca = testsupport::ReadHostFile(sim.ca_file());
  ASSERT_NE(std::string::npos, ca.find("BEGIN CERTIFICATE"));
  // Verifies the simulator against the given CA file. The path is set on the Channel class and not
  // on one channel, so each call replaces the one before. The codes -100 and -101 mark failures
  // before TLS begins and keep them apart from the result of the handshake.
  auto handshake = [&](const std::string& ca_file) {
    Channel::SetVerifyCAPath(ustring(ca_file.c_str()));
    Channel ch(81920);
    if (ch.Open("127.0.0.1", sim.port()) != 0) return -100;
    ch.SetTimeout(10);
    if (ProtoWriteSSLServiceRequest(ch) != 0) return -101;
    ch.SetSSLHostname("localhost");
    return ch.ConvertToSSLChannel(false);
  };
  // The control run: port, host name and protocol work with the right authority, so a later verify
  // error comes from the exported file.
  ASSERT_EQ(0, handshake(sim.ca_file())) << "the simulator's own authority verifies it";
  for (const char* store : {"MY", "CA"}) {
    SCOPED_TRACE(store);
    // Both stores are cleared, so in each round the authority sits in exactly one of them.
    std::filesystem::remove_all(c_ + "/.win32/certificates");
    std::filesystem::create_directories(c_ + "/.win32/certificates/" + std::string(store));
    Put(store, "nas.pem", ca);
    ASSERT_EQ(0, Export());
    EXPECT_EQ(std::string::npos, Written().find(AsQt(ca)));
    EXPECT_EQ(ERR_SSL_VERIFY_FAIL, handshake(c_ + "/data/certs.pem"));
  }
}

}  // namespace
