// How a Windows bus process judges the process at the other end of a pipe:
// by its row in the trust store, else (in the broker) by the code signature
// of its executable or the signature file beside it. Every system call of
// the judgement goes through a table that tests can replace: Wine's
// WinVerifyTrust does not verify real signatures, and Wine cannot give a
// pid to a new process on demand.
#ifndef KO_CORE_MSGBUS_NAMED_PIPE_TRUST_WIN_H
#define KO_CORE_MSGBUS_NAMED_PIPE_TRUST_WIN_H

// winsock2.h before windows.h, as libuv includes it; the CryptoAPI headers
// after windows.h.
#include <winsock2.h>
//
#include <windows.h>
//
#include <wincrypt.h>
#include <wintrust.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/msgbus/ko_msgbus_auth_handler.h"
#include "core/msgbus/ko_msgbus_crypto_provider.h"
#include "ko/ko_logger.h"
#include "ko/ko_message.h"

namespace ko::msgbus::trust {

struct platform {
  // The pid of the process at the other end of a pipe handle.
  BOOL(WINAPI *get_named_pipe_client_process_id)(HANDLE pipe, PULONG pid);
  BOOL(WINAPI *get_named_pipe_server_process_id)(HANDLE pipe, PULONG pid);
  // The creation time of a running process (FILETIME as 64 bits): what a
  // reused pid cannot repeat. False when it cannot be had.
  bool (*process_creation_time)(uint32_t pid, uint64_t *time);
  // The full path of the process's executable; 0 or the system error.
  DWORD (*process_exe_path)(uint32_t pid, std::wstring *path, ko_logger_t *logger);
  // The process's user SID (the bytes of its binary form); false when it
  // cannot be had.
  bool (*process_sid)(uint32_t pid, std::vector<unsigned char> *sid, ko_logger_t *logger);
  // Authenticode.
  decltype(&CryptQueryObject) crypt_query_object;
  decltype(&CryptMsgGetParam) crypt_msg_get_param;
  decltype(&CryptMsgClose) crypt_msg_close;
  decltype(&CertFindCertificateInStore) cert_find_certificate_in_store;
  decltype(&CertGetNameStringA) cert_get_name_string;
  decltype(&CertFreeCertificateContext) cert_free_certificate_context;
  decltype(&CertCloseStore) cert_close_store;
  decltype(&WinVerifyTrust) win_verify_trust;
  // The signer names an Authenticode signature must carry as its subject's
  // name, exactly; NULL-terminated.
  const char *const *signer_names;
};

// The table of the system's own calls, and the one in use.
const platform &system_platform();
const platform &current_platform();
// Replaces the table in use (NULL restores the system's); for tests.
void set_platform(const platform *table);

struct judge {
  ko_msgbus_auth_handler_t *handler = nullptr;
  ko_msgbus_crypto_provider_s *provider = nullptr;
  ko_logger_t *logger = nullptr;
  bool broker = false;
  ko_message_auth_info_t *peer_info = nullptr;
};

// Stores the user SID of process pid as the info's attribute 2 (failures
// are only logged).
void set_os_credentials(ko_message_auth_info_t *info, ko_logger_t *logger, uint32_t pid);

// The trust level of the peer process pid (0 when the store fails or has
// no row of it), with the peer info's attributes set as it is judged: in the
// broker the SID is the one of the peer's process token, and the row it
// writes keeps it; elsewhere a trusted peer's SID is the one its row holds.
int32_t judge_peer(const judge &j, int32_t pid);

bool is_trusted_via_authenticode(const judge &j, int32_t pid, uint64_t creation_time,
                                 const std::wstring &exe_path);
bool is_trusted_via_catalog(const judge &j, int32_t pid, uint64_t creation_time,
                            const std::wstring &exe_path);
bool verify_binary_from_catalog(const judge &j, int exe_fd, const char *manifest);

// Records this process in the trust store as trusted (the broker, the
// store's only writer, is trusted by every process that reads the store).
int record_self(ko_msgbus_auth_handler_t *handler, ko_logger_t *logger);

}  // namespace ko::msgbus::trust

#endif  // KO_CORE_MSGBUS_NAMED_PIPE_TRUST_WIN_H
