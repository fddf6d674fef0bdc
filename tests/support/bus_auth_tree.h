// The parts of an agent tree that peer authentication on the bus needs: the
// agent's configuration naming the folder of the crypto library, the
// certificate and CRL stores holding the build's test CA, and the broker
// placed where the bus expects it with its signature file. Programs that
// use it are set up with ko_use_bus_auth (tests/CMakeLists.txt), which
// gives KO_TEST_PKI_DIR and KO_CRYPTO_DIR.
#ifndef KO_TESTS_SUPPORT_BUS_AUTH_TREE_H
#define KO_TESTS_SUPPORT_BUS_AUTH_TREE_H

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/file_release.h"

namespace ko_test_auth {

inline constexpr const char kBrokerExecutable[] = "/opt/Quarno/agent/bin/kosvc";

inline void copy_file(const std::string &from, const std::string &to) {
  std::filesystem::create_directories(std::filesystem::path(to).parent_path());
  ko_test::copy_over(from, to);
}

// The agent's configuration in the tree at root, its data folder at data
// (any folder), with the stores of the build's test PKI.
inline void install_agent(const std::string &root, const std::string &data) {
  std::filesystem::create_directories(root + "/etc/ko.d/ORXAGENT3000");
  for (const char *sub : {"/certstore", "/crlstore", "/keystore", "/.msgbus"})
    std::filesystem::create_directories(data + sub);
  chmod((data + "/.msgbus").c_str(), 0755);
  std::ofstream(root + "/etc/ko.d/ORXAGENT3000/config.xml")
      << "<Config><InstallPath>" << root << "/opt/Quarno/agent</InstallPath><DataPath>" << data
      << "</DataPath><RuntimeSdkPath>" << KO_CRYPTO_DIR << "</RuntimeSdkPath></Config>\n";
  copy_file(std::string(KO_TEST_PKI_DIR) + "/ca.pem", data + "/certstore/test_ca.pem");
  copy_file(std::string(KO_TEST_PKI_DIR) + "/crl.pem", data + "/crlstore/test_ca.crl");
}

// The broker executable copied to where the bus knows the broker by, with
// the signature file the build made for it; the copy's path.
inline std::string install_broker(const std::string &root, const std::string &broker) {
  const std::string to = root + kBrokerExecutable;
  copy_file(broker, to);
  chmod(to.c_str(), 0755);
  copy_file(std::string(KO_TEST_PKI_DIR) + "/broker/ko_msgbus_auth.sig",
            std::filesystem::path(to).parent_path().string() + "/ko_msgbus_auth.sig");
  return to;
}

// Signs the executables into the signature file at to, with a manifest
// whose entries carry rule, by the build's test signer
// (tests/support/ko_test_signer.cpp), built beside the test PKI it makes:
// true when it succeeded.
inline bool sign_with_rule(const std::string &to, const std::string &rule,
                           const std::vector<std::string> &executables) {
  std::string signer =
      (std::filesystem::path(KO_TEST_PKI_DIR).parent_path() / "tests/support/ko_test_signer")
          .string();
  std::vector<std::string> args{signer, "sign-rule", KO_TEST_PKI_DIR, to, rule};
  args.insert(args.end(), executables.begin(), executables.end());
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, signer.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace ko_test_auth

#endif  // KO_TESTS_SUPPORT_BUS_AUTH_TREE_H
