/* Trusts every certificate of a PEM file in the current user's Root store ("add"), or checks
 * that the system's chain engine takes each one as a trusted root ("check"). Run under Wine by
 * qvn_wine_trust_ca (scripts/wine-env) so that WinHTTP in the test prefix accepts a test CA.
 * The check runs in a process of its own: a process reads the Root store once, so one that
 * has just added a certificate does not see it as trusted yet.
 * Usage: wine-trust-ca.exe add|check C:\path\ca.pem  (exit 0: done for every certificate) */
// windows.h first: wincrypt.h needs its types, so the order is kept as written.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char *ReadAll(const wchar_t *path, DWORD *size) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  if (file == INVALID_HANDLE_VALUE) return NULL;
  DWORD length = GetFileSize(file, NULL);
  char *text = malloc(length + 1);
  DWORD got = 0;
  if (text == NULL || !ReadFile(file, text, length, &got, NULL) || got != length) {
    free(text);
    CloseHandle(file);
    return NULL;
  }
  CloseHandle(file);
  text[length] = '\0';
  *size = length;
  return text;
}

/* True when the chain engine builds a chain for `cert` that ends in a trusted root. */
static BOOL IsTrustedRoot(PCCERT_CONTEXT cert) {
  CERT_CHAIN_PARA para;
  memset(&para, 0, sizeof(para));
  para.cbSize = sizeof(para);
  PCCERT_CHAIN_CONTEXT chain = NULL;
  if (!CertGetCertificateChain(NULL, cert, NULL, NULL, &para, 0, NULL, &chain)) return FALSE;
  BOOL trusted = (chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_UNTRUSTED_ROOT) == 0;
  CertFreeCertificateChain(chain);
  return trusted;
}

int wmain(int argc, wchar_t **argv) {
  if (argc != 3 || (wcscmp(argv[1], L"add") != 0 && wcscmp(argv[1], L"check") != 0)) {
    fprintf(stderr, "usage: wine-trust-ca add|check PEM-FILE\n");
    return 2;
  }
  BOOL add = wcscmp(argv[1], L"add") == 0;
  DWORD size = 0;
  char *pem = ReadAll(argv[2], &size);
  if (pem == NULL) {
    fprintf(stderr, "wine-trust-ca: cannot read %ls (error %lu)\n", argv[2], GetLastError());
    return 1;
  }
  HCERTSTORE root =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (root == NULL) {
    fprintf(stderr, "wine-trust-ca: cannot open the Root store (error %lu)\n", GetLastError());
    return 1;
  }
  static const char kBegin[] = "-----BEGIN CERTIFICATE-----";
  static const char kEnd[] = "-----END CERTIFICATE-----";
  int done = 0, failed = 0;
  for (char *at = strstr(pem, kBegin); at != NULL; at = strstr(at, kBegin)) {
    char *end = strstr(at, kEnd);
    if (end == NULL) break;
    end += sizeof(kEnd) - 1;
    DWORD der_size = 0;
    DWORD block = (DWORD)(end - at);
    BYTE *der = NULL;
    PCCERT_CONTEXT cert = NULL;
    BOOL ok =
        CryptStringToBinaryA(at, block, CRYPT_STRING_BASE64HEADER, NULL, &der_size, NULL, NULL) &&
        (der = malloc(der_size)) != NULL &&
        CryptStringToBinaryA(at, block, CRYPT_STRING_BASE64HEADER, der, &der_size, NULL, NULL);
    if (ok && add) {
      ok = CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der, der_size,
                                            CERT_STORE_ADD_REPLACE_EXISTING, NULL);
    } else if (ok) {
      cert = CertCreateCertificateContext(X509_ASN_ENCODING, der, der_size);
      ok = cert != NULL && IsTrustedRoot(cert);
    }
    if (ok) {
      ++done;
    } else {
      fprintf(stderr, "wine-trust-ca: certificate %d: %s failed (error 0x%lx)\n", done + failed + 1,
              add ? "adding" : "trust check", GetLastError());
      ++failed;
    }
    if (cert != NULL) CertFreeCertificateContext(cert);
    free(der);
    at = end;
  }
  CertCloseStore(root, 0);
  free(pem);
  if (done == 0 && failed == 0) {
    fprintf(stderr, "wine-trust-ca: no certificate in %ls\n", argv[2]);
    return 1;
  }
  if (!add && failed == 0) {
    printf("wine-trust-ca: %d certificate(s) trusted for the current user\n", done);
  }
  return failed == 0 ? 0 : 1;
}
