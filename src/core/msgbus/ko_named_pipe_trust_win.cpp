// The Windows judgement of a bus peer (see the header).
#include "core/msgbus/ko_named_pipe_trust_win.h"

#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <shlwapi.h>
#include <softpub.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "core/msgbus/ko_msgbus_internal.h"
#include "core/msgbus/ko_msgbus_log.h"
#include "core/msgbus/ko_msgbus_os.h"
#include "ko/ko_temp_buffer.h"
#include "ko/ko_text_conversion.h"
#include "ko_xml.h"

#ifndef KO_MSGBUS_SIGNER_NAMES
#define KO_MSGBUS_SIGNER_NAMES
#endif

namespace ko::msgbus::trust {
namespace {

// Path buffer size in wide characters, terminator included, so the longest path handled has 259. A
// longer one makes the image name query fail, and the broker then gives a new peer limited trust.
constexpr size_t kMaxPath = 260;
constexpr const wchar_t kSignatureFile[] = L"ko_msgbus_auth.sig";

// The macro supplies string literals, each followed by a comma. When it expands to nothing the
// array holds just the terminating null, no subject is listed, and of the two signature checks
// only the catalog one can pass.
const char *const kSignerNames[] = {KO_MSGBUS_SIGNER_NAMES nullptr};

// Pids are reused, so the trust code names a process by pid plus creation time. The two 32-bit
// halves form one 64-bit value: high 1 and low 2 give 4294967298. False means the process cannot
// be opened or queried, or has ended.
bool system_creation_time(uint32_t pid, uint64_t *time) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return false;
  // A process that has ended is gone even while some handle keeps its
  // object (and its times) readable.
  DWORD exit_code = 0;
  FILETIME created{}, exited{}, kernel{}, user{};
  const BOOL ok = GetExitCodeProcess(process, &exit_code) && exit_code == STILL_ACTIVE &&
                  GetProcessTimes(process, &created, &exited, &kernel, &user);
  CloseHandle(process);
  if (!ok) return false;
  *time = (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  return true;
}

// Returns 0 on success and a nonzero error otherwise; if Windows reports error 0 for a failed
// call, ERROR_INVALID_PARAMETER is returned instead, so that a failure is not taken for success.
DWORD system_exe_path(uint32_t pid, std::wstring *path, ko_logger_t *logger) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) {
    const DWORD e = GetLastError();
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_ERROR, "error on OpenProcess %d", static_cast<int>(e));
    return e != 0 ? e : ERROR_INVALID_PARAMETER;
  }
  wchar_t buffer[kMaxPath];
  DWORD size = kMaxPath;
  const BOOL ok = QueryFullProcessImageNameW(process, 0, buffer, &size);
  // Read before CloseHandle, which may overwrite the thread's last error.
  const DWORD e = ok ? 0 : GetLastError();
  CloseHandle(process);
  if (!ok) {
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_ERROR, "error on QueryFullProcessImageName %d",
                  static_cast<int>(e));
    return e != 0 ? e : ERROR_INVALID_PARAMETER;
  }
  path->assign(buffer, size);
  KO_MSGBUS_LOG(logger, KO_LOG_SEV_INFO, "QueryFullProcessImageName %ls", path->c_str());
  return 0;
}

// Copies the user SID of the process token into a byte vector. The SID that Windows returns points
// into the local token buffer, so the bytes have to be copied out before that buffer goes.
bool system_sid(uint32_t pid, std::vector<unsigned char> *sid, ko_logger_t *logger) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) {
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_WARNING,
                  "Not all peer credentials could be obtained. OpenProcess() returned a failure, "
                  "err = %u",
                  static_cast<unsigned>(GetLastError()));
    return false;
  }
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) {
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_WARNING,
                  "Not all peer credentials could be obtained. OpenProcessToken() returned a "
                  "failure, err = %u",
                  static_cast<unsigned>(GetLastError()));
    CloseHandle(process);
    return false;
  }
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size > 0 ? size : 1);
  bool ok = size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size);
  if (!ok) {
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_WARNING,
                  "Not all peer credentials could be obtained. "
                  "GetTokenInformation(,TokenUser,...) returned a failure, err = %u",
                  static_cast<unsigned>(GetLastError()));
  } else {
    PSID user_sid = reinterpret_cast<TOKEN_USER *>(user.data())->User.Sid;
    ok = IsValidSid(user_sid) != 0;
    if (ok) {
      const auto *bytes = static_cast<const unsigned char *>(user_sid);
      sid->assign(bytes, bytes + GetLengthSid(user_sid));
    }
  }
  CloseHandle(token);
  CloseHandle(process);
  return ok;
}

// The real Windows calls behind the platform table. Entries are matched to the struct's fields by
// position, so their order must follow the declaration. Code that calls through the table gets
// other functions after set_platform.
const platform kSystem = {
    GetNamedPipeClientProcessId,
    GetNamedPipeServerProcessId,
    system_creation_time,
    system_exe_path,
    system_sid,
    CryptQueryObject,
    CryptMsgGetParam,
    CryptMsgClose,
    CertFindCertificateInStore,
    CertGetNameStringA,
    CertFreeCertificateContext,
    CertCloseStore,
    WinVerifyTrust,
    kSignerNames,
};

std::atomic<const platform *> g_platform{&kSystem};

std::string utf8_of(const std::wstring &wide) {
  ko_temp_buffer_t buf = KO_TEMP_BUFFER_INITIALIZER;
  std::string out;
  if (ko_convert_wide_char_to_utf8(wide.c_str(), &buf) == KO_OK)
    out = static_cast<const char *>(ko_temp_buffer_get(&buf));
  ko_temp_buffer_uninit(&buf);
  return out;
}

// A certificate name (the issuer's with CERT_NAME_ISSUER_FLAG).
bool name_of(const platform &p, PCCERT_CONTEXT cert, DWORD flags, const char *what,
             std::string *out, ko_logger_t *logger) {
  // Called without a buffer, CertGetNameString returns the length with its terminator; the second
  // call fills a buffer of just that size. For a certificate without such a name Windows reports
  // length 1, which yields an empty string and not a failure.
  const DWORD size =
      p.cert_get_name_string(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, nullptr, 0);
  if (size == 0) {
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_ERROR, "%s:CertGetNameString failed while retrieving size.",
                  what);
    return false;
  }
  std::vector<char> name(size);
  if (p.cert_get_name_string(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, name.data(),
                             size) == 0) {
    KO_MSGBUS_LOG(logger, KO_LOG_SEV_ERROR, "%s:CertGetNameString failed.", what);
    return false;
  }
  name.back() = '\0';
  out->assign(name.data());
  return true;
}

// The subject's name must be one of the signer names, as a whole: a name
// that merely contains a listed one (an attacker's "X Listed Name Y") does
// not pass.
bool signer_listed(const platform &p, const std::string &subject) {
  for (const char *const *name = p.signer_names; name != nullptr && *name != nullptr; ++name)
    if (subject == *name) return true;
  return false;
}

// WinVerifyTrust on the file, revocation of the whole chain checked.
LONG verify_file(const platform &p, const std::wstring &path, ko_logger_t *logger) {
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = path.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  // The check must not wait for a user: no dialog is shown, and the invalid window handle passed
  // below tells WinVerifyTrust that there is no interactive user.
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG status = p.win_verify_trust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  KO_MSGBUS_LOG(logger, KO_LOG_SEV_INFO, "verify code signature returns <%ld>, GetLastError <%ld>.",
                static_cast<long>(status), static_cast<long>(GetLastError()));
  // The verify call keeps state that data refers to, and a second call with the close action and
  // the same data frees it. This runs after a failed verification too; status was saved before, so
  // the close cannot change the verdict.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  p.win_verify_trust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return status;
}

// The string form of a SID; false when it cannot be formed.
bool sid_text(const void *sid, std::string *text) {
  char *formed = nullptr;
  if (!ConvertSidToStringSidA(const_cast<PSID>(sid), &formed)) return false;
  *text = formed;
  LocalFree(formed);
  return true;
}

// The peer's SID (attribute 2, from its process token) as the row keeps
// it: NULL without one.
const char *peer_sid_text(const judge &j, const std::wstring &exe_path, std::string *text) {
  const void *sid = nullptr;
  if (ko_message_auth_info_get_attribute(j.peer_info, KO_MESSAGE_AUTH_INFO_SID, &sid) != KO_OK)
    return nullptr;
  if (!sid_text(sid, text)) {
    KO_MSGBUS_LOG(j.logger, KO_LOG_SEV_ERROR,
                  "failed to convert sid object to sid string for executable <%ls> error = <%d>",
                  exe_path.c_str(), static_cast<int>(GetLastError()));
    return nullptr;
  }
  KO_MSGBUS_LOG(j.logger, KO_LOG_SEV_DEBUG, "Executable <%ls> sid = <%s>", exe_path.c_str(),
                text->c_str());
  // The pointer is into the caller's string, which must live as long as the result is used;
  // store_row keeps its sid string across the call for this reason.
  return text->c_str();
}

// Keeps a positive verdict: the row, under pid and creation time, lets later judgements of the
// same process skip the signature checks, and the issuer and subject also go to the peer's own
// attributes. Call it only once a signature check has passed.
void store_row(const judge &j, int32_t pid, uint64_t creation_time, const std::wstring &exe_path,
               const std::string &path, const std::string &issuer, const std::string &subject) {
  std::string sid;
  ko_msgbus_auth_handler_set_info(j.handler, pid, creation_time, path.c_str(), issuer.c_str(),
                                  subject.c_str(), 0, 0, peer_sid_text(j, exe_path, &sid));
  ko_message_auth_info_set_attribute(j.peer_info, KO_MESSAGE_AUTH_INFO_ISSUER, issuer.c_str());
  ko_message_auth_info_set_attribute(j.peer_info, KO_MESSAGE_AUTH_INFO_SUBJECT, subject.c_str());
}

}  // namespace

const platform &system_platform() {
  return kSystem;
}
const platform &current_platform() {
  return *g_platform.load(std::memory_order_acquire);
}
// Only the pointer is stored, so the table must stay valid while it is in use. Null brings back
// the system table.
void set_platform(const platform *table) {
  g_platform.store(table != nullptr ? table : &kSystem, std::memory_order_release);
}

// Checks the signature embedded in the executable. The signer's certificate is found through the
// issuer and serial number in the signature, its subject is compared with the signer names, and
// WinVerifyTrust then checks signature and chain. Neither test is enough alone: a name in a
// certificate proves nothing until the chain is verified, and a verified chain may belong to any
// publisher. The row is stored only when both have passed.
bool is_trusted_via_authenticode(const judge &j, int32_t pid, uint64_t creation_time,
                                 const std::wstring &exe_path) {
  const platform &p = current_platform();
  HCERTSTORE store = nullptr;
  HCRYPTMSG msg = nullptr;
  if (!p.crypt_query_object(
          CERT_QUERY_OBJECT_FILE, exe_path.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
          CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, &store, &msg, nullptr)) {
    KO_MSGBUS_LOG(j.logger, KO_LOG_SEV_ERROR, "CryptQueryObject failed with %d",
                  static_cast<int>(GetLastError()));
    return false;
  }
  // What the cleanup or a later step needs is declared before the first goto, as C++ does not
  // allow a jump past an initialised variable into its scope. The inner blocks below confine their
  // own variables for the same reason.
  bool trusted = false;
  PCCERT_CONTEXT cert = nullptr;
  std::string issuer, subject;
  DWORD size = 0;
  std::vector<unsigned char> signer;
  if (!p.crypt_msg_get_param(msg, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size) || size == 0) {
    KO_MSGBUS_LOG(j.logger, KO_LOG_SEV_ERROR, "CryptMsgGetParam failed with %d",
                  static_cast<int>(GetLastError()));
    goto done;
  }
  signer.resize(size);
  if (!p.crypt_msg_get_param(msg, CMSG_SIGNER_INFO_PARAM, 0, signer.data(), &size)) {
    KO_MSGBUS_LOG(j.logger, KO_LOG_SEV_ERROR, "CryptMsgGetParam failed with %d",
                  static_cast<int>(GetLastError()));
    goto done;
  }
  {
    const auto *info = reinterpret_cast<const CMSG_SIGNER_INFO *>(signer.data());
    CERT_INFO wanted{};
    wanted.Issuer = info->Issuer;
    wanted.SerialNumber = info->SerialNumber;
    cert = p.cert_find_certificate_in_store(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                            CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
  }
  if (cert == nullptr) {
    KO_MSGBUS_LOG(j.logger, KO_LOG_SEV_ERROR, "CertFindCertificateInStore failed with %d",
                  static_cast<int>(GetLastError()));
    goto done;
  }
  if (!name_of(p, cert, CERT_NAME_ISSUER_FLAG, "get_issuer_name", &issuer, j.logger)) goto done;
  KO_MSGBUS_LOG(j.logger, KO_LOG_SEV_DEBUG, "Issuer name %s", issuer.c_str());
  if (!name_of(p, cert, 0, "get_subject_name", &subject, j.logger)) goto done;
  KO_MSGBUS_LOG(j.logger, KO_LOG_SEV_DEBUG, "Subject name %s", subject.c_str());
  // The subject, that is the signer itself, is compared; the issuer is only recorded. This cheap
  // test comes before the chain check, which may need the network for revocation.
  if (!signer_listed(p, subject)) {
    KO_MSGBUS_LOG(j.logger, KO_LOG_SEV_INFO,
                  "The Cert issuer name is not in the list, to authenticode the executables. ");
    goto done;
  }
  if (verify_file(p, exe_path, j.logger) != 0) goto done;
  {
    const std::string path = utf8_of(exe_path);
    if (path.empty()) goto done;
    store_row(j, pid, creation_time, exe_path, path, issuer, subject);
    KO_MSGBUS_LOG(j.logger, KO_LOG_SEV_INFO,
                  "executable <%ls> is trusted via authenticode. Signer: <%s> Issuer: <%s>",
                  exe_path.c_str(), subject.c_str(), issuer.c_str());
    trusted = true;
  }
// Reached on success and failure, with the pointers still null for whatever was not obtained. The
// certificate came from the store, so it is freed before the store is closed.
done:
  if (cert != nullptr) p.cert_free_certificate_context(cert);
  if (msg != nullptr) p.crypt_msg_close(msg);
  if (store != nullptr) p.cert_close_store(store, 0);
  return trusted;
}

// Looks for the executable's SHA-256 among the manifest's entries. The manifest must be a
// terminated string whose signature the caller has verified, because a match here is taken as
// proof. The file is hashed through the open descriptor, not by its path.
bool verify_binary_from_catalog(const judge &j, int exe_fd, const char *manifest) {
  unsigned char digest[32];
  int rc = j.provider != nullptr ? j.provider->ops->get_hash256_file(j.provider, exe_fd, digest)
                                 : KO_ERROR_BAD_ARGUMENT;
  if (rc != KO_OK) {
    KO_MSGBUS_LOG(j.logger, KO_LOG_SEV_ERROR, "failed to get hash of executable hash, %d", rc);
    return false;
  }
  ko_xml_t *doc = nullptr;
  rc = ko_xml_create(&doc);
  if (rc != KO_OK) {
    KO_MSGBUS_LOG(j.logger, KO_LOG_SEV_ERROR, "failed to create manifest xml, %d", rc);
    return false;
  }
  bool found = false;
  rc = ko_xml_load_from_buffer(doc, manifest, std::strlen(manifest));
  if (rc != KO_OK) {
    KO_MSGBUS_LOG(j.logger, KO_LOG_SEV_ERROR, "failed to load manifest xml, %d", rc);
  } else if (ko_xml_node_t *root = ko_xml_get_node(doc); root == nullptr) {
    KO_MSGBUS_LOG(j.logger, KO_LOG_SEV_ERROR, "failed to get root node in manifest");
  } else {
    ko_xml_node_t *entry = ko_xml_node_search_by_path(root, "MsgbusAuthManifest/MsgbusAuth");
    if (entry == nullptr) KO_MSGBUS_LOG(j.logger, KO_LOG_SEV_ERROR, "no entries found in manifest");
    for (; entry != nullptr && !found; entry = ko_xml_node_get_next_sibling(entry)) {
      const char *hex = ko_xml_node_attribute_get(entry, "SHA256");
      // 64 hex digits stand for the 32 bytes of a digest. An entry with another length, or with
      // text that does not decode, is skipped and does not spoil the rest of the manifest.
      if (hex == nullptr || std::strlen(hex) != 64) continue;
      unsigned char listed[32];
      if (j.provider->ops->hex_decode(j.provider, hex, 64, listed, sizeof listed) != KO_OK)
        continue;
      found = std::memcmp(listed, digest, sizeof digest) == 0;
    }
  }
  ko_xml_release(doc);
  return found;
}

// Checks the executable against a signed manifest in its own folder. For C:\app\tool.exe the name
// starts at index 7, so the folder part is the first 7 characters and the catalog is
// C:\app\ko_msgbus_auth.sig. Trust needs all of these: both files open, the manifest's signature
// verifies, the digest is listed, and the path converts to UTF-8.
bool is_trusted_via_catalog(const judge &j, int32_t pid, uint64_t creation_time,
                            const std::wstring &exe_path) {
  const wchar_t *name = PathFindFileNameW(exe_path.c_str());
  if (name == nullptr || *name == L'\0' || name == exe_path.c_str()) {
    KO_MSGBUS_LOG(j.logger, KO_LOG_SEV_WARNING, "Unable to get file name portion of %ls",
                  exe_path.c_str());
    return false;
  }
  const std::wstring sig =
      exe_path.substr(0, static_cast<size_t>(name - exe_path.c_str())) + kSignatureFile;
  // The length leaves out the terminator, hence the test for equality too. The file name has 18
  // characters, so a folder part of 241 gives 259 and passes, while 242 gives 260 and is refused.
  if (sig.size() >= kMaxPath) {
    KO_MSGBUS_LOG(j.logger, KO_LOG_SEV_WARNING,
                  "Unable to construct sig file path for authentication, string building failed "
                  "with error %X",
                  static_cast<unsigned>(ERROR_INSUFFICIENT_BUFFER));
    return false;
  }
  KO_MSGBUS_LOG(j.logger, KO_LOG_SEV_DEBUG, "Using catalog path <%ls> for <%ls>", sig.c_str(),
                exe_path.c_str());
  // Binary mode keeps the C runtime from translating line ends, which would change the bytes
  // hashed and verified. A missing catalog needs no special case: its descriptor is negative and
  // the peer is simply not trusted this way.
  const int exe_fd = _wopen(exe_path.c_str(), _O_RDONLY | _O_BINARY);
  const int sig_fd = _wopen(sig.c_str(), _O_RDONLY | _O_BINARY);
  bool trusted = false;
  if (exe_fd >= 0 && sig_fd >= 0) {
    ko_temp_buffer_t manifest = KO_TEMP_BUFFER_INITIALIZER, issuer = KO_TEMP_BUFFER_INITIALIZER,
                     subject = KO_TEMP_BUFFER_INITIALIZER;
    // Two separate answers: rc says whether the check could be carried out, verified whether the
    // signature held. Starting at 0 means not verified unless the provider says otherwise.
    int verified = 0;
    const int rc = j.provider != nullptr
                       ? j.provider->ops->cms_verify(j.provider, sig_fd, &manifest, &issuer,
                                                     &subject, &verified)
                       : KO_ERROR_BAD_ARGUMENT;
    if (rc != KO_OK) {
      KO_MSGBUS_LOG(j.logger, KO_LOG_SEV_ERROR, "cms verify failed for sig fd %d, rc %d", sig_fd,
                    rc);
    } else if (verified != 0) {
      if (!verify_binary_from_catalog(j, exe_fd,
                                      static_cast<const char *>(ko_temp_buffer_get(&manifest)))) {
        KO_MSGBUS_LOG(j.logger, KO_LOG_SEV_ERROR, "failed to verify with catalog file");
      } else {
        const std::string issuer_text = static_cast<const char *>(ko_temp_buffer_get(&issuer));
        const std::string subject_text = static_cast<const char *>(ko_temp_buffer_get(&subject));
        KO_MSGBUS_LOG(j.logger, KO_LOG_SEV_INFO,
                      "executable <%ls> authentication passed, signer name: %s subject name: %s",
                      exe_path.c_str(), issuer_text.c_str(), subject_text.c_str());
        const std::string path = utf8_of(exe_path);
        if (!path.empty()) {
          store_row(j, pid, creation_time, exe_path, path, issuer_text, subject_text);
          trusted = true;
        }
      }
    }
    ko_temp_buffer_uninit(&manifest);
    ko_temp_buffer_uninit(&issuer);
    ko_temp_buffer_uninit(&subject);
  }
  if (exe_fd >= 0) _close(exe_fd);
  if (sig_fd >= 0) _close(sig_fd);
  return trusted;
}

// Gives the peer info the SID from the process token. When the token cannot be read the attribute
// is not set here, and without it store_row passes a null SID.
void set_os_credentials(ko_message_auth_info_t *info, ko_logger_t *logger, uint32_t pid) {
  std::vector<unsigned char> sid;
  if (current_platform().process_sid(pid, &sid, logger))
    ko_message_auth_info_set_attribute(info, KO_MESSAGE_AUTH_INFO_SID,
                                       static_cast<const void *>(sid.data()));
}

namespace {

// Outside the broker a trusted peer's SID is the one the broker found in
// its process token and stored in its row.
void set_sid_from_store(const judge &j, int32_t pid, uint64_t creation_time) {
  KO_MSGBUS_LOG(j.logger, KO_LOG_SEV_TRACE, "Get the peer SID from the local trust store");
  std::string text;
  bool found = false;
  const int rc = ko_msgbus_auth_handler_get_sid(j.handler, pid, creation_time, &text, &found);
  if (rc != KO_OK) {
    KO_MSGBUS_LOG(j.logger, KO_LOG_SEV_ERROR, "failed to get sid from the database, error <%d>",
                  rc);
    return;
  }
  // No row (it went since the level was read), or a row written without
  // a SID: the peer has none.
  if (!found || text.empty()) return;
  KO_MSGBUS_LOG(j.logger, KO_LOG_SEV_TRACE, "peer sid is <%s>", text.c_str());
  PSID sid = nullptr;
  // The row keeps the SID as text but the attribute takes the binary form, so it is converted
  // back, the reverse of sid_text. Windows allocates the result, and LocalFree gives it back at
  // the end.
  if (!ConvertStringSidToSidA(text.c_str(), &sid)) {
    KO_MSGBUS_LOG(j.logger, KO_LOG_SEV_ERROR, "failed to convert ConvertStringSidToSid <%d>",
                  static_cast<int>(GetLastError()));
    return;
  }
  KO_MSGBUS_LOG(j.logger, KO_LOG_SEV_TRACE,
                "setting the the sid object retrieved from the database");
  ko_message_auth_info_set_attribute(j.peer_info, KO_MESSAGE_AUTH_INFO_SID,
                                     static_cast<const void *>(sid));
  LocalFree(sid);
}

}  // namespace

// Decides the trust level of a peer. A level in the store settles it; otherwise the broker checks
// the executable itself, while another process does not judge binaries and settles for limited.
// The broker reads the peer's SID first, because store_row takes it from the peer info. UNKNOWN is
// returned when the process is gone or the store cannot be asked, and no trust level attribute is
// set then.
int32_t judge_peer(const judge &j, int32_t pid) {
  const platform &p = current_platform();
  // The broker knows its peers by their process tokens.
  if (j.broker && pid != 0) set_os_credentials(j.peer_info, j.logger, static_cast<uint32_t>(pid));
  uint64_t created = 0;
  // A process whose creation time cannot be read has ended (or cannot be
  // told from a later one with its pid): nothing stored applies to it.
  const bool alive = pid != 0 && p.process_creation_time(static_cast<uint32_t>(pid), &created);
  int32_t level = KO_TRUST_LEVEL_UNKNOWN;
  const int rc = alive && j.handler != nullptr
                     ? ko_msgbus_auth_handler_get_trust_level(j.handler, pid, created, &level)
                     : KO_ERROR_BAD_ARGUMENT;
  if (rc != KO_OK) {
    KO_MSGBUS_LOG(j.logger, KO_LOG_SEV_ERROR, "Failed to get trust level from auth db, rc <%d>",
                  rc);
    return KO_TRUST_LEVEL_UNKNOWN;
  }
  const bool from_store = level != KO_TRUST_LEVEL_UNKNOWN;
  if (!from_store) {
    if (!j.broker) {
      level = KO_TRUST_LEVEL_LIMITED;
    } else {
      // The embedded signature is tried first and the catalog only when that fails. Failure of
      // both, or an unreadable path, does not end in an error: the peer gets the limited level.
      std::wstring path;
      const DWORD e = p.process_exe_path(static_cast<uint32_t>(pid), &path, j.logger);
      if (e != 0) {
        level = KO_TRUST_LEVEL_LIMITED;
        KO_MSGBUS_LOG(j.logger, KO_LOG_SEV_ERROR,
                      "failed to get exe path of peer process pid <%d>, error <%d>", pid,
                      static_cast<int>(e));
      } else if (is_trusted_via_authenticode(j, pid, created, path)) {
        level = KO_TRUST_LEVEL_TRUSTED;
        KO_MSGBUS_LOG(j.logger, KO_LOG_SEV_DEBUG,
                      "Success Digital signing verification: Allowing <%ls(%u)> onto msgbus based "
                      "on Authenticode signature",
                      path.c_str(), static_cast<unsigned>(pid));
      } else if (is_trusted_via_catalog(j, pid, created, path)) {
        level = KO_TRUST_LEVEL_TRUSTED;
        KO_MSGBUS_LOG(j.logger, KO_LOG_SEV_DEBUG,
                      "Success catalog signing verification, Allowing <%ls(%u)> onto msgbus based "
                      "on Catalog signature",
                      path.c_str(), static_cast<unsigned>(pid));
      } else {
        level = KO_TRUST_LEVEL_LIMITED;
        KO_MSGBUS_LOG(j.logger, KO_LOG_SEV_WARNING,
                      "Digital and Catalog signing verification failed, Allowing <%ls(%u)> limited "
                      "access onto msgbus",
                      path.c_str(), static_cast<unsigned>(pid));
      }
    }
  }
  ko_message_auth_info_set_attribute(j.peer_info, KO_MESSAGE_AUTH_INFO_TRUST_LEVEL, level);
  if (level == KO_TRUST_LEVEL_TRUSTED) {
    KO_MSGBUS_LOG(j.logger, KO_LOG_SEV_INFO, "Allowing <%u> onto msgbus",
                  static_cast<unsigned>(pid));
    // A process other than the broker completes a trusted peer with the SID from the store. A peer
    // the broker has just verified needs nothing more, as store_row has already handled its row
    // and attributes.
    if (!j.broker)
      set_sid_from_store(j, pid, created);
    else if (from_store)
      ko_msgbus_auth_handler_set_info(j.handler, pid, created, nullptr, nullptr, nullptr, 0, 0,
                                      nullptr);
  }
  return level;
}

// Writes a row for the current process without a signature check, hence the empty issuer and
// subject. It fails before writing if the creation time or the path cannot be read.
int record_self(ko_msgbus_auth_handler_t *handler, ko_logger_t *logger) {
  const platform &p = current_platform();
  const DWORD pid = GetCurrentProcessId();
  uint64_t created = 0;
  std::wstring path;
  if (!p.process_creation_time(pid, &created) || p.process_exe_path(pid, &path, logger) != 0)
    return KO_ERROR_BAD_ARGUMENT;
  const std::string utf8 = utf8_of(path);
  std::vector<unsigned char> sid;
  std::string text;
  // When the SID cannot be read the text stays empty, which set_sid_from_store treats as a peer
  // without a SID.
  if (p.process_sid(pid, &sid, logger)) sid_text(sid.data(), &text);
  return ko_msgbus_auth_handler_set_info(handler, static_cast<int32_t>(pid), created, utf8.c_str(),
                                         "", "", 0, 0, text.c_str());
}

}  // namespace ko::msgbus::trust

namespace ko::msgbus {

// Failing to record the broker is logged but does not undo the opening: the bus keeps its handler.
void os_trust_store_open(ko_msgbus_s *bus) {
  if (create_auth_handler(bus, &bus->auth_handler) != KO_OK) return;
  // The broker writes the store; a process that could change the store
  // could trust anything, so the broker is trusted as its writer. Its own
  // row lets every other process that connects to it know it.
  if (bus->broker_host && trust::record_self(bus->auth_handler, bus->logger) != KO_OK)
    KO_MSGBUS_LOG(bus->logger, KO_LOG_SEV_ERROR, "failed to record the broker in the trust store");
}

void os_trust_store_close(ko_msgbus_s *bus) {
  ko_msgbus_auth_handler_release(bus->auth_handler);
  bus->auth_handler = nullptr;
}

}  // namespace ko::msgbus
