// Marks the functions the utility library's DLL exports on Windows. Callers
// need no import mark: plain declarations reach a DLL's functions through
// its import library. Elsewhere the library is built with default
// visibility and the mark is empty.
#ifndef KO_EXTERNAL_KO_UTILS_EXPORT_H
#define KO_EXTERNAL_KO_UTILS_EXPORT_H

#if defined(_WIN32) && defined(KO_UTILS_BUILDING)
#define KO_UTILS_API __declspec(dllexport)
#else
#define KO_UTILS_API
#endif

#endif  // KO_EXTERNAL_KO_UTILS_EXPORT_H
