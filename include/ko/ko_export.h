/* Export and linkage macros shared by every public header of the runtime. */
#ifndef KO_EXPORT_H
#define KO_EXPORT_H

#if defined(_WIN32)
#if defined(KO_BUILDING_LIBRARY)
#define KO_API __declspec(dllexport)
#elif defined(KO_STATIC)
/* Linked from a static archive: plain declarations, which also reach the
 * functions of a DLL through its import library. */
#define KO_API
#else
#define KO_API __declspec(dllimport)
#endif
#else
#define KO_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define KO_BEGIN_DECLS extern "C" {
#define KO_END_DECLS }
#else
#define KO_BEGIN_DECLS
#define KO_END_DECLS
#endif

#endif /* KO_EXPORT_H */
