// Reading a document's file on Linux: the path's bytes name the file.
#include <sys/stat.h>

#include <cerrno>

#include "ko/ko_result.h"
#include "ko_xml_file.h"

namespace ko::xml {

int load_regular_file(pugi::xml_document &doc, const char *path, unsigned flags,
                      pugi::xml_parse_result &result) {
  struct stat st;
  if (stat(path, &st) != 0) {
    return errno == ENOENT ? KO_ERROR_XML_FILE_NOT_FOUND : KO_ERROR_PLATFORM_CALL_FAILED;
  }
  if (!S_ISREG(st.st_mode)) return KO_ERROR_PLATFORM_CALL_FAILED;
  result = doc.load_file(path, flags);
  return KO_OK;
}

}  // namespace ko::xml
