// OpenSSL's types as the layer's headers name them: declared here, so that
// including a TLS header pulls in none of OpenSSL's (the definitions are the
// library's, the same typedefs repeated).
#pragma once

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_method_st SSL_METHOD;
typedef struct bio_st BIO;
typedef struct bio_method_st BIO_METHOD;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;
