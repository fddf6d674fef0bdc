// The Windows writer program of the two-process database test:
//   datastore_db_writer <file> <writer> <paths> <start event>
// It waits until the test sets the named event, so that both writers start
// together, then writes its paths; the exit code is write_paths's answer
// (9 for bad arguments or no start signal).
#include <windows.h>

#include <cstdlib>
#include <string>

#include "db_writer.h"

int main(int argc, char **argv) {
  if (argc != 5) return 9;
  HANDLE start = OpenEventA(SYNCHRONIZE, FALSE, argv[4]);
  if (start == nullptr) return 9;
  const DWORD waited = WaitForSingleObject(start, 30000);
  CloseHandle(start);
  if (waited != WAIT_OBJECT_0) return 9;
  return dstest::write_paths(argv[1], std::atoi(argv[2]), std::atoi(argv[3]));
}
