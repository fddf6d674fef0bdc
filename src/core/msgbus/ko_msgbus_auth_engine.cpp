// The rule engine over a signed manifest.
#include "core/msgbus/ko_msgbus_auth_engine.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/msgbus/ko_msgbus_auth_rule.h"
#include "core/msgbus/ko_msgbus_log.h"
#include "core/msgbus/ko_peer_exe_digest.h"
#include "ko/ko_temp_buffer.h"
#include "ko/ko_variant.h"
#include "ko_xml.h"

namespace ko::msgbus {

namespace {

// Decides whether a process may be trusted from a signed manifest. verify_manifest has the
// provider check the signature file, parses the recovered text as XML and tries its entries in
// document order until one rule accepts the process. Each entry's rule text becomes a rule object,
// and rule_accepts runs the condition checks its mask asks for. Input and results travel in one
// manifest_check; the executable digest is cached through pointers in it, so later entries reuse
// it. Signer names are handed out only after an entry has passed.
constexpr size_t kHashHex = 64;

// Owns a buffer that the provider fills and frees it in the destructor, so verify_manifest can
// return from any point without cleaning up its three buffers. The pointer from text() must not be
// used after the object is gone.
struct TempBuffer {
  ko_temp_buffer_t buf = KO_TEMP_BUFFER_INITIALIZER;
  ~TempBuffer() { ko_temp_buffer_uninit(&buf); }
  const char *text() { return static_cast<const char *>(ko_temp_buffer_get(&buf)); }
};

// Sizes the scratch space for the passwd and group lookups. sysconf gives only a hint and may
// return -1 for no fixed limit, so a usable hint is multiplied by four and anything else falls
// back to 16384: a hint of 1024 gives 4096 bytes, while -1 or a value of 1048576 and above gives
// 16384.
size_t lookup_buffer_size() {
  const long n = sysconf(_SC_GETPW_R_SIZE_MAX);
  return n > 0 && n < (1 << 20) ? static_cast<size_t>(n) * 4 : 16384;
}

// The names of a rule list, in order.
std::vector<std::string> names_of(ko_array_t *list) {
  std::vector<std::string> names;
  size_t n = 0;
  ko_array_size(list, &n);
  // The array counts from 1, so the loop includes n; with two elements it reads positions 1 and 2.
  // Elements that cannot be fetched or are not strings are skipped, so the result can be shorter
  // than the list.
  for (size_t i = 1; i <= n; ++i) {
    ko_variant_t *v = nullptr;
    const char *s = nullptr;
    // The string is copied into the vector here, before the release below drops the reference to
    // the variant it came from.
    if (ko_array_get_element_at(list, i, &v) == KO_OK && ko_variant_get_string(v, &s) == KO_OK &&
        s != nullptr)
      names.emplace_back(s);
    if (v != nullptr) ko_variant_release(v);
  }
  return names;
}

// Passes when at least one listed name is exactly "LINUX"; the comparison is case-sensitive, and
// an empty list fails.
bool platform_ok(const manifest_check &c, const ko_msgbus_auth_rule_t *rule) {
  ko_array_t *list = nullptr;
  if (ko_msgbus_auth_rule_get_platforms(rule, &list) != KO_OK) {
    KO_MSGBUS_LOG(c.logger, KO_LOG_SEV_TRACE, "platform list not available in auth rule");
    return false;
  }
  bool ok = false;
  for (const std::string &name : names_of(list)) ok = ok || name == "LINUX";
  ko_array_release(list);
  if (ok) KO_MSGBUS_LOG(c.logger, KO_LOG_SEV_TRACE, "platform validation rule passed.");
  return ok;
}

// Compares the running executable's digest with the entry's SHA256 text. The digest and its flag
// belong to the caller: the first entry that needs them computes the digest, later ones only
// compare. The flag is set only after success, so a failed computation is never taken for a result
// and the next entry tries again.
bool executable_ok(const manifest_check &c, const char *sha256) {
  if (c.exe_digest == nullptr || c.digest_computed == nullptr || c.provider == nullptr)
    return false;
  if (!*c.digest_computed) {
    const int rc =
        executable_digest(c.provider, c.exe_fd, c.exe_digest, c.logger, c.may_read_executable);
    if (rc != KO_OK) {
      KO_MSGBUS_LOG(c.logger, KO_LOG_SEV_ERROR, "failed to  calculate hash  for %d, %d", c.exe_fd,
                    rc);
      return false;
    }
    *c.digest_computed = true;
  }
  unsigned char expected[32] = {0};
  // Only a whole digest is compared: a shorter text would leave bytes of
  // the comparison undecided.
  int rc = KO_ERROR_BAD_ARGUMENT;
  // 64 hex digits decode to exactly the 32 bytes of expected. A missing attribute or a text of,
  // say, 40 digits leaves rc at the error value, and the entry fails before any comparison.
  if (sha256 != nullptr && std::strlen(sha256) == kHashHex)
    rc = c.provider->ops->hex_decode(c.provider, sha256, kHashHex, expected, sizeof expected);
  if (rc != KO_OK) {
    KO_MSGBUS_LOG(c.logger, KO_LOG_SEV_ERROR, "failed to  decode hash for %d, %d", c.exe_fd, rc);
    return false;
  }
  if (std::memcmp(expected, c.exe_digest, sizeof expected) != 0) {
    KO_MSGBUS_LOG(c.logger, KO_LOG_SEV_WARNING, "hash comparisons match failed ");
    return false;
  }
  KO_MSGBUS_LOG(c.logger, KO_LOG_SEV_TRACE, "executable validation rule passed.");
  return true;
}

bool challenge_ok(const manifest_check &c) {
  int valid = 0;
  // The chain stops at the first missing piece, so validate is called only with a handler and a
  // product id. Both its return code and valid must agree: a call that succeeds but leaves valid
  // at 0 is a refusal.
  const bool ok =
      c.passphrase_handler != nullptr && c.product_id != nullptr &&
      c.passphrase_handler->ops->validate(c.passphrase_handler, c.product_id, c.passphrase,
                                          c.passphrase_length, &valid) == KO_OK &&
      valid == 1;
  if (ok)
    KO_MSGBUS_LOG(c.logger, KO_LOG_SEV_TRACE, "challenge and response validation rule passed.");
  else
    KO_MSGBUS_LOG(c.logger, KO_LOG_SEV_WARNING, "challenge and response validation rule failed.");
  return ok;
}

// Serves both the user and the group condition, chosen by users. One matching name is enough and
// ends the search; an empty list matches nobody.
bool list_ok(const manifest_check &c, const ko_msgbus_auth_rule_t *rule, bool users) {
  ko_array_t *list = nullptr;
  const int rc = users ? ko_msgbus_auth_rule_get_users(rule, &list)
                       : ko_msgbus_auth_rule_get_groups(rule, &list);
  if (rc != KO_OK) {
    KO_MSGBUS_LOG(c.logger, KO_LOG_SEV_WARNING, "get users list from auth rule failed");
    return false;
  }
  bool ok = false;
  for (const std::string &name : names_of(list)) {
    ok = users ? user_matches(name.c_str(), c.uid) : group_matches(name.c_str(), c.gid);
    if (ok) break;
  }
  ko_array_release(list);
  if (ok)
    KO_MSGBUS_LOG(c.logger, KO_LOG_SEV_TRACE,
                  users ? "user validation rule passed." : "group validation rule passed.");
  return ok;
}

// Every condition of the rule, in order; the first failure ends the entry.
bool rule_accepts(const manifest_check &c, const ko_msgbus_auth_rule_t *rule, const char *sha256) {
  // The mask selects the checks, and a condition whose bit is clear is not evaluated. With the
  // platform and user bits set, for example, platform_ok runs first, then list_ok with users true,
  // and both must pass. A new condition needs its own block here that returns false on failure.
  uint16_t mask = 0;
  ko_msgbus_auth_rule_get_auth_conditions(rule, &mask);
  uint16_t passed = 0;
  if (mask & KO_MSGBUS_AUTH_RULE_PLATFORM) {
    if (!platform_ok(c, rule)) return false;
    passed |= KO_MSGBUS_AUTH_RULE_PLATFORM;
  }
  if (mask & KO_MSGBUS_AUTH_EXECUTABLE_VALIDATION) {
    if (!executable_ok(c, sha256)) return false;
    passed |= KO_MSGBUS_AUTH_EXECUTABLE_VALIDATION;
  }
  if (c.handshake && (mask & KO_MSGBUS_AUTH_CHALLENGE_RESPONSE)) {
    if (!challenge_ok(c)) return false;
    passed |= KO_MSGBUS_AUTH_CHALLENGE_RESPONSE;
  }
  if (mask & KO_MSGBUS_AUTH_RULE_USER) {
    if (!list_ok(c, rule, true)) return false;
    passed |= KO_MSGBUS_AUTH_RULE_USER;
  }
  if (mask & KO_MSGBUS_AUTH_RULE_GROUP) {
    if (!list_ok(c, rule, false)) return false;
    passed |= KO_MSGBUS_AUTH_RULE_GROUP;
  }
  (void)passed;
  return true;
}

}  // namespace

bool user_matches(const char *name, int32_t uid) {
  // A negative uid is the default for an unknown process and matches no name.
  if (name == nullptr || uid < 0) return false;
  std::vector<char> buf(lookup_buffer_size());
  struct passwd pw {};
  struct passwd *found = nullptr;
  // getpwnam_r returns 0 even when the name does not exist and reports that by a null found, so
  // both are tested. The comparison is by number, so two account names that share a uid both
  // match. Widening to 64 bits keeps a large unsigned uid from being taken for a negative one.
  return getpwnam_r(name, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
         static_cast<int64_t>(found->pw_uid) == uid;
}

bool group_matches(const char *name, int32_t gid) {
  if (name == nullptr || gid < 0) return false;
  std::vector<char> buf(lookup_buffer_size());
  struct group gr {};
  struct group *found_group = nullptr;
  // A group of that name with a different gid does not end the check; the name is still tried as a
  // user below.
  if (getgrnam_r(name, &gr, buf.data(), buf.size(), &found_group) == 0 && found_group != nullptr &&
      static_cast<int64_t>(found_group->gr_gid) == gid)
    return true;
  // Stored manifests may name a user whose primary group is meant.
  struct passwd pw {};
  struct passwd *found_user = nullptr;
  // Reusing buf overwrites the strings of the group lookup, which are no longer needed. Example:
  // with gid 1000 and no group called "build", a user "build" whose primary gid is 1000 still
  // makes the name match.
  return getpwnam_r(name, &pw, buf.data(), buf.size(), &found_user) == 0 && found_user != nullptr &&
         static_cast<int64_t>(found_user->pw_gid) == gid;
}

bool verify_manifest(const manifest_check &c) {
  TempBuffer manifest, issuer, subject;
  int verified = 0;
  const int rc = c.provider != nullptr
                     ? c.provider->ops->cms_verify(c.provider, c.sig_fd, &manifest.buf, &issuer.buf,
                                                   &subject.buf, &verified)
                     : KO_ERROR_BAD_ARGUMENT;
  if (rc != KO_OK) {
    KO_MSGBUS_LOG(c.logger, KO_LOG_SEV_ERROR, "cms verify failed for sig fd %d, rc %d", c.sig_fd,
                  rc);
    return false;
  }
  // The return code tells whether the check could be carried out, verified tells its verdict. Both
  // have to be good before the manifest text is parsed.
  if (verified == 0) return false;
  ko_xml_t *doc = nullptr;
  int xrc = ko_xml_create(&doc);
  if (xrc != KO_OK) {
    KO_MSGBUS_LOG(c.logger, KO_LOG_SEV_ERROR, "failed to create manifest xml, %d", xrc);
    return false;
  }
  KO_MSGBUS_LOG(c.logger, KO_LOG_SEV_TRACE, "manifest = %s", manifest.text());
  xrc = ko_xml_load_from_buffer(doc, manifest.text(), std::strlen(manifest.text()));
  if (xrc != KO_OK) {
    KO_MSGBUS_LOG(c.logger, KO_LOG_SEV_ERROR, "failed to load manifest xml, %d", xrc);
    ko_xml_release(doc);
    return false;
  }
  ko_xml_node_t *root = ko_xml_get_node(doc);
  if (root == nullptr) {
    KO_MSGBUS_LOG(c.logger, KO_LOG_SEV_ERROR, "failed to get root node in manifest");
    ko_xml_release(doc);
    return false;
  }
  ko_xml_node_t *entry = ko_xml_node_search_by_path(root, "MsgbusAuthManifest/MsgbusAuth");
  if (entry == nullptr) {
    KO_MSGBUS_LOG(c.logger, KO_LOG_SEV_ERROR, "no entries found in manifest");
    ko_xml_release(doc);
    return false;
  }
  bool passed = false;
  // Entries are alternatives: the first one that passes ends the loop, and one with no rule or an
  // unparsable rule is skipped without failing the whole manifest.
  for (; entry != nullptr && !passed; entry = ko_xml_node_get_next_sibling(entry)) {
    // The name and technology go only to the log and do not affect the decision; of the attributes
    // read here, only SHA256 reaches the rule.
    const char *name = ko_xml_node_attribute_get(entry, "Name");
    if (name == nullptr) name = ko_xml_node_attribute_get(entry, "Aliases");
    const char *technology = ko_xml_node_attribute_get(entry, "Technology");
    const char *sha256 = ko_xml_node_attribute_get(entry, "SHA256");
    KO_MSGBUS_LOG(c.logger, KO_LOG_SEV_TRACE,
                  "fetching auth rules for process name %s, technology = %s",
                  name != nullptr ? name : "", technology != nullptr ? technology : "");
    ko_xml_node_t *rule_node = ko_xml_node_get_child_by_name(entry, "AuthRule");
    if (rule_node == nullptr) {
      KO_MSGBUS_LOG(c.logger, KO_LOG_SEV_TRACE, "no auth rule present for %s, continuing with next",
                    name != nullptr ? name : "");
      continue;
    }
    const char *text = ko_xml_node_get_data(rule_node);
    if (text == nullptr) text = "";
    KO_MSGBUS_LOG(c.logger, KO_LOG_SEV_TRACE, "checking for auth rule %s", text);
    ko_msgbus_auth_rule_t *rule = nullptr;
    const int prc = ko_msgbus_auth_rule_create_with_logger(text, c.logger, &rule);
    if (prc != KO_OK) {
      KO_MSGBUS_LOG(c.logger, KO_LOG_SEV_ERROR, "failed to parse auth rule, %d", prc);
      continue;
    }
    // The strings read from the entry belong to the document, so the document has to stay alive
    // until the rule has been judged.
    passed = rule_accepts(c, rule, sha256);
    if (!passed) KO_MSGBUS_LOG(c.logger, KO_LOG_SEV_TRACE, "none of the auth conditions matched");
    ko_msgbus_auth_rule_release(rule);
  }
  // The signer names live in their own buffers, not in the document, so they remain usable below.
  ko_xml_release(doc);
  if (!passed) {
    KO_MSGBUS_LOG(c.logger, KO_LOG_SEV_ERROR, "Auth rule verification failed for process %d",
                  c.pid);
    return false;
  }
  if (c.peer_info != nullptr) {
    ko_message_auth_info_set_attribute(c.peer_info, KO_MESSAGE_AUTH_INFO_ISSUER, issuer.text());
    ko_message_auth_info_set_attribute(c.peer_info, KO_MESSAGE_AUTH_INFO_SUBJECT, subject.text());
  }
  // Reached only after acceptance; on every failure path the caller's strings keep their earlier
  // contents.
  if (c.issuer_out != nullptr) *c.issuer_out = issuer.text();
  if (c.subject_out != nullptr) *c.subject_out = subject.text();
  KO_MSGBUS_LOG(c.logger, KO_LOG_SEV_DEBUG,
                "authentication passed, signer name: %s subject name: %s",
                issuer.text()[0] != '\0' ? issuer.text() : "unknonwn",
                subject.text()[0] != '\0' ? subject.text() : "unknown");
  return true;
}

}  // namespace ko::msgbus
