// The dispatcher's groupers: the product grouper keeps one library grouper
// per product; a library grouper keeps the libraries opened for its product,
// each with a reference count and the table variables filled from it.
// Everything here runs under the dispatcher's lock.
#ifndef KO_UTILS_DISPATCHER_GROUPER_H
#define KO_UTILS_DISPATCHER_GROUPER_H

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ko::dispatcher {

// Where the groupers log (the dispatcher's hook); severity as for ko_log.
class Log {
 public:
  virtual ~Log() = default;
  virtual void write(int severity, const char *format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 3, 4)))
#endif
      = 0;
};

struct LibraryEntry {
  void *handle = nullptr;
  std::atomic<int> ref_count{0};
  bool loaded = false;
  unsigned int *version = nullptr;  // the caller's version variable, or NULL
  std::string file;
  std::vector<void ***> tables;  // callers' table variables filled from it
};

class LibraryGrouper {
 public:
  LibraryGrouper(Log &log, std::string product, std::optional<std::string> rsdk_path)
      : log_(log), product_(std::move(product)), rsdk_path_(std::move(rsdk_path)) {}
  ~LibraryGrouper() { release(); }
  LibraryGrouper(const LibraryGrouper &) = delete;
  LibraryGrouper &operator=(const LibraryGrouper &) = delete;

  const std::string &product() const { return product_; }

  // Opens the library, or adds a reference when it is open. 0, 4, or the
  // loader's status (nothing is kept).
  int add_member(const char *file);
  // One reference less; the last closes the library. 0 in every case.
  int remove_member(const char *file);
  // The entry of exactly this file name, or NULL.
  LibraryEntry *find_member(const char *file);
  // Resolves names into a new table in *table and registers the variable.
  // 0; 1 for bad arguments or an unknown file; 4 on no memory.
  int load_sym_table(const char *file, const char *const *names, void ***table, std::size_t count);
  // Closes every library.
  void release();

 private:
  void close_entry(LibraryEntry &entry);

  Log &log_;
  std::string product_;
  std::optional<std::string> rsdk_path_;
  std::vector<std::unique_ptr<LibraryEntry>> entries_;
};

class ProductGrouper {
 public:
  explicit ProductGrouper(Log &log) : log_(log) {}
  ~ProductGrouper() { release(); }
  ProductGrouper(const ProductGrouper &) = delete;
  ProductGrouper &operator=(const ProductGrouper &) = delete;

  void init(const char *default_rsdk_path);
  // Adds a library grouper for the product unless there is one. 0 or 4.
  int add_member(const char *product);
  // Drops the product's grouper, closing its libraries. 0.
  int remove_member(const char *product);
  // The grouper of exactly this product id, or NULL.
  LibraryGrouper *find_member(const char *product);
  // Closes every library of every product.
  void release();

 private:
  Log &log_;
  std::optional<std::string> default_rsdk_path_;
  std::vector<std::unique_ptr<LibraryGrouper>> members_;
};

}  // namespace ko::dispatcher

#endif  // KO_UTILS_DISPATCHER_GROUPER_H
