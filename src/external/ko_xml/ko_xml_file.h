// Reading a document's file: the platform's file calls behind one interface.
#ifndef KO_EXTERNAL_KO_XML_FILE_H
#define KO_EXTERNAL_KO_XML_FILE_H

#include <pugixml.hpp>

namespace ko::xml {

// Loads the regular file at path (UTF-8) into doc. KO_OK when the file was
// opened and parsed (result then tells how the parse went);
// KO_ERROR_XML_FILE_NOT_FOUND when nothing is at path;
// KO_ERROR_PLATFORM_CALL_FAILED when what is there is no regular file (a
// fifo or a device would wait forever or never end) or cannot be looked at.
int load_regular_file(pugi::xml_document &doc, const char *path, unsigned flags,
                      pugi::xml_parse_result &result);

}  // namespace ko::xml

#endif  // KO_EXTERNAL_KO_XML_FILE_H
