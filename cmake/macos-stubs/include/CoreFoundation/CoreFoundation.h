/* The few CoreFoundation declarations that the tailnet node's Go modules use
 * (github.com/tailscale/certstore), written here from the names they call,
 * for the cross-compile check: no macOS SDK is at hand. Types are opaque
 * pointers; nothing is defined here. */
#ifndef VELLANE_STUB_COREFOUNDATION_H
#define VELLANE_STUB_COREFOUNDATION_H

#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h> /* the real header brings it; the Go package frees with it */

#ifdef __cplusplus
extern "C" {
#endif

typedef long CFIndex;
typedef unsigned char UInt8;
typedef unsigned char Boolean;
typedef int32_t OSStatus;
typedef uint32_t CFStringEncoding;
typedef const void *CFTypeRef;
typedef const struct __CFAllocator *CFAllocatorRef;
typedef const struct __CFArray *CFArrayRef;
typedef const struct __CFData *CFDataRef;
typedef const struct __CFDictionary *CFDictionaryRef;
typedef const struct __CFString *CFStringRef;
typedef struct __CFError *CFErrorRef;
typedef const struct __CFURL *CFURLRef;
typedef const struct __CFBoolean *CFBooleanRef;

/* cgo treats a CF type as an integer handle when the header declares its
 * type-ID function, as the real headers do. */
typedef unsigned long CFTypeID;
CFTypeID CFAllocatorGetTypeID(void);
CFTypeID CFArrayGetTypeID(void);
CFTypeID CFBooleanGetTypeID(void);
CFTypeID CFDataGetTypeID(void);
CFTypeID CFDictionaryGetTypeID(void);
CFTypeID CFErrorGetTypeID(void);
CFTypeID CFStringGetTypeID(void);

typedef struct {
  CFIndex location;
  CFIndex length;
} CFRange;

enum { kCFStringEncodingUTF8 = 0x08000100 };

extern const CFBooleanRef kCFBooleanTrue;

CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void **values, CFIndex count, const void *callBacks);
CFIndex CFArrayGetCount(CFArrayRef array);
const void *CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);
void CFArrayGetValues(CFArrayRef array, CFRange range, const void **values);
CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8 *bytes, CFIndex length);
const UInt8 *CFDataGetBytePtr(CFDataRef data);
CFIndex CFDataGetLength(CFDataRef data);
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void **keys, const void **values, CFIndex count,
                                   const void *keyCallBacks, const void *valueCallBacks);
CFStringRef CFErrorCopyDescription(CFErrorRef error);
CFIndex CFErrorGetCode(CFErrorRef error);
CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char *text, CFStringEncoding encoding);
CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef allocator, const UInt8 *buffer, CFIndex bufLen, Boolean isDirectory);
const char *CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding);
CFTypeRef CFRetain(CFTypeRef object);
void CFRelease(CFTypeRef object);

#ifdef __cplusplus
}
#endif

#endif
