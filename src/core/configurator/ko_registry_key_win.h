// Registry keys of the agent's Windows build: one key opened in one registry
// view, whose sub-keys are opened in that same view, so that what a 32-bit
// process writes it also reads back. Names and texts are UTF-8 outside and
// go through the wide registry calls.
#ifndef KO_CORE_CONFIGURATOR_REGISTRY_KEY_WIN_H
#define KO_CORE_CONFIGURATOR_REGISTRY_KEY_WIN_H

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ko::configurator::registry {

enum class view {
  process,   // the process's own view: no view right is added
  wide_64,   // the 64-bit view (KEY_WOW64_64KEY)
  narrow_32  // the 32-bit view (KEY_WOW64_32KEY)
};

// Where the agent's keys are found: HKEY_LOCAL_MACHINE and "Software\"
// there. Tests move them below a key of their own.
struct location {
  HKEY root = HKEY_LOCAL_MACHINE;
  std::string software = "Software\\";
};
location &agent_location();

std::optional<std::wstring> to_wide(const std::string &text);
std::optional<std::string> to_utf8(const wchar_t *text, std::size_t count);

class key {
 public:
  key() = default;
  key(const key &) = delete;
  key &operator=(const key &) = delete;
  key(key &&other) noexcept;
  key &operator=(key &&other) noexcept;
  ~key();

  // Opens (or, with create, creates) the path below root in the view. 0, or
  // 817 when it cannot be opened or created (also for a path that is not
  // UTF-8 text).
  static int open(HKEY root, const std::string &path, view in, REGSAM access, bool create,
                  key &out);

  // The values below sub-path ("" for the key itself). A text is the data
  // as UTF-16 up to its first zero character, whatever the value's type; a
  // number is the first 8 bytes of the data, little-endian, and data shorter
  // than that is zero-extended. Nothing when the sub-key or value is absent
  // or the text is not Unicode.
  std::optional<std::string> text(const std::string &sub_path, const char *name) const;
  std::optional<int64_t> number(const std::string &sub_path, const char *name) const;

  // Stores a text (REG_SZ) below sub-path, creating the sub-key. 0; 804
  // when the sub-key cannot be created; 806 when the value cannot be set.
  int set_text(const std::string &sub_path, const char *name, const std::string &value) const;

  // The names of the sub-keys of sub-path, in the registry's order, as
  // UTF-8; names that cannot be read or converted are passed over. 0; 802
  // when the sub-key cannot be opened.
  int sub_key_names(const std::string &sub_path, std::vector<std::string> &names) const;

 private:
  // The data of a value, read whole, with room for a terminator.
  std::optional<std::vector<BYTE>> data(const std::string &sub_path, const char *name) const;
  // The sub-key opened in this key's view (the key itself for "").
  HKEY sub_key(const std::string &sub_path, REGSAM access, bool create, LSTATUS *rc) const;

  HKEY handle_ = nullptr;
  view view_ = view::process;
};

}  // namespace ko::configurator::registry

#endif  // KO_CORE_CONFIGURATOR_REGISTRY_KEY_WIN_H
