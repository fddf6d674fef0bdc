// The Windows writer program of the file datastores' reliability tests:
//   datastore_file_writer xml|ini <file>
// It writes the file until the test kills it; it ends by itself only when
// the file cannot be opened (exit code 1) or the arguments are wrong (9).
#include <cstring>

#include "file_writers.h"

int main(int argc, char **argv) {
  if (argc != 3) return 9;
  if (std::strcmp(argv[1], "xml") == 0) {
    dstest::write_xml_forever(argv[2]);
  } else if (std::strcmp(argv[1], "ini") == 0) {
    dstest::write_ini_forever(argv[2]);
  } else {
    return 9;
  }
  return 1;
}
