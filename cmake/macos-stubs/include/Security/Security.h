/* The few Security declarations that the tailnet node's Go modules use
 * (github.com/tailscale/certstore), written here from the names they call,
 * for the cross-compile check: no macOS SDK is at hand. */
#ifndef VELLANE_STUB_SECURITY_H
#define VELLANE_STUB_SECURITY_H

#include <CoreFoundation/CoreFoundation.h>

typedef struct __SecCertificate *SecCertificateRef;
typedef struct __SecIdentity *SecIdentityRef;
typedef struct __SecKey *SecKeyRef;
typedef struct __SecPolicy *SecPolicyRef;
typedef struct __SecTrust *SecTrustRef;
/* Algorithms are CFString constants, so the type system does not tell them from any other
   CFStringRef. */
typedef CFStringRef SecKeyAlgorithm;

/* As with the CoreFoundation types, these declarations are what lets cgo treat the matching Ref
   types as integer handles, so a new Ref type needs its own. */
CFTypeID SecCertificateGetTypeID(void);
CFTypeID SecIdentityGetTypeID(void);
CFTypeID SecKeyGetTypeID(void);
CFTypeID SecPolicyGetTypeID(void);
CFTypeID SecTrustGetTypeID(void);

/* A search that matches nothing reports errSecItemNotFound, which callers can tell apart from a
   real failure. */
enum { errSecSuccess = 0, errSecItemNotFound = -25300 };

/* These are entries for CFDictionary arguments. kSecClassIdentity and kSecMatchLimitAll are
   values, for kSecClass and kSecMatchLimit; the others are keys. */
extern const CFStringRef kSecClass;
extern const CFStringRef kSecClassIdentity;
extern const CFStringRef kSecImportExportPassphrase;
extern const CFStringRef kSecMatchItemList;
extern const CFStringRef kSecMatchLimit;
extern const CFStringRef kSecMatchLimitAll;
extern const CFStringRef kSecReturnRef;
/* The Digest algorithms sign a hash the caller has already computed, so the data must have the
   hash's length: 32, 48 or 64 bytes for SHA-256, SHA-384 and SHA-512. */
extern const SecKeyAlgorithm kSecKeyAlgorithmECDSASignatureDigestX962SHA256;
extern const SecKeyAlgorithm kSecKeyAlgorithmECDSASignatureDigestX962SHA384;
extern const SecKeyAlgorithm kSecKeyAlgorithmECDSASignatureDigestX962SHA512;
extern const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256;
extern const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA384;
extern const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA512;
extern const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureDigestPSSSHA256;
extern const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureDigestPSSSHA384;
extern const SecKeyAlgorithm kSecKeyAlgorithmRSASignatureDigestPSSSHA512;

/* By CoreFoundation convention, what a function with Copy or Create in its name hands back belongs
   to the caller, who ends it with CFRelease. */
CFDataRef SecCertificateCopyData(SecCertificateRef certificate);
OSStatus SecIdentityCopyCertificate(SecIdentityRef identity, SecCertificateRef *certificate);
OSStatus SecIdentityCopyPrivateKey(SecIdentityRef identity, SecKeyRef *key);
/* The shape of the result follows the query: kSecMatchLimitAll yields a CFArray, a single match
   the item itself. */
OSStatus SecItemCopyMatching(CFDictionaryRef query, CFTypeRef *result);
OSStatus SecItemDelete(CFDictionaryRef query);
/* Failure shows as a null return, with the reason in error, which the caller then releases. */
CFDataRef SecKeyCreateSignature(SecKeyRef key, SecKeyAlgorithm algorithm, CFDataRef data, CFErrorRef *error);
OSStatus SecPKCS12Import(CFDataRef data, CFDictionaryRef options, CFArrayRef *items);
SecPolicyRef SecPolicyCreateSSL(Boolean server, CFStringRef hostname);
CFArrayRef SecTrustCopyCertificateChain(SecTrustRef trust);
OSStatus SecTrustCreateWithCertificates(CFTypeRef certificates, CFTypeRef policies, SecTrustRef *trust);
bool SecTrustEvaluateWithError(SecTrustRef trust, CFErrorRef *error);

#endif
