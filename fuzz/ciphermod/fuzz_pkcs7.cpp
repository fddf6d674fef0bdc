// Feeds arbitrary bytes to the signature parser, either as they come (PEM
// text) or wrapped as the body of a PEM block, and verifies what parses
// against an empty certificate store.
#include <openssl/evp.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cr_internal.h"

namespace {

struct Lib {
  Lib() {
    char tmpl[] = "/tmp/cr_fuzz_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    dir = tmpl;
    cr_resource_list_t *settings = cr_get_default_resource_list();
    if (cr_LIB_set_certstore_path(settings, dir.c_str(), dir.size()) != CR_OK ||
        cr_LIB_load(settings, &lib) != CR_OK) {
      abort();
    }
  }
  ~Lib() {
    cr_LIB_unload(&lib);
    rmdir(dir.c_str());
  }
  std::string dir;
  cr_lib_t *lib = nullptr;
};

std::string pem_wrapped(const uint8_t *data, size_t size) {
  std::string b64(4 * ((size + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char *>(b64.data()), data, static_cast<int>(size));
  b64.resize(static_cast<size_t>(n));
  std::string pem = "-----BEGIN PKCS7-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  return pem + "-----END PKCS7-----\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Lib lib;
  if (size == 0 || size > 65536) return 0;
  std::string input = data[0] & 1 ? pem_wrapped(data + 1, size - 1)
                                  : std::string(reinterpret_cast<const char *>(data + 1), size - 1);
  cr_item_t item = {static_cast<uint32_t>(input.size()),
                    reinterpret_cast<unsigned char *>(input.data())};
  cr_auth_t *auth = nullptr;
  if (cr_AUTH_new_ex(lib.lib, &item, &auth) != CR_OK) return 0;
  uint32_t verified = 7;
  uint32_t rc = cr_AUTH_verify(auth, &verified);
  // Nothing is trusted by an empty store.
  if (rc == CR_OK || verified != 0) abort();
  cr_auth_result_t *result = nullptr;
  if (cr_AUTH_get_result(auth, &result) != CR_BAD_PARAMETER) abort();
  cr_AUTH_free(auth);
  return 0;
}
