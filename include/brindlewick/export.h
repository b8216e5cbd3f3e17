/* The export macro and C linkage brackets of the library's public headers. */
#ifndef BRINDLEWICK_EXPORT_H
#define BRINDLEWICK_EXPORT_H

/* Marks a function or class of the public interface: the library is built
 * with hidden visibility, so only what carries BW_EXTERN is exported. */
#ifndef BW_EXTERN
#define BW_EXTERN __attribute__((visibility("default")))
#endif

/* Open and close the C linkage block of a C-callable header. */
#ifdef __cplusplus
#define BW_BEGIN_C_DECLS extern "C" {
#define BW_END_C_DECLS }
#else
#define BW_BEGIN_C_DECLS
#define BW_END_C_DECLS
#endif

#endif
