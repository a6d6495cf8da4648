/*
 * Keeps two OpenSSL contexts, one for encryption and one for decryption, which SetKey sets up
 * together for AES-128 in ECB mode with padding off. Encrypt and Decrypt, on raw buffers or on
 * byte arrays, all go through Run, which pushes exactly one 16-byte block through the chosen
 * context. Nothing works until SetKey has succeeded, and a failed SetKey leaves has_key false.
 */
#include "cardcipher.h"

#include <openssl/evp.h>

#include <cstring>

namespace {

// The contexts are stored as void pointers so that the header does not need OpenSSL; this gives
// them back their type.
EVP_CIPHER_CTX* Ctx(void* p) {
  return static_cast<EVP_CIPHER_CTX*>(p);
}

}  // namespace

CardCipher::CardCipher() : encrypt_ctx(EVP_CIPHER_CTX_new()), decrypt_ctx(EVP_CIPHER_CTX_new()) {}

CardCipher::~CardCipher() {
  EVP_CIPHER_CTX_free(Ctx(encrypt_ctx));
  EVP_CIPHER_CTX_free(Ctx(decrypt_ctx));
}

bool CardCipher::SetKey(const uint8_t* key, int key_size) {
  // This is cleared first, so any failure below leaves the object without a key, even if an
  // earlier key had been set.
  has_key = false;
  if (!encrypt_ctx || !decrypt_ctx || !key || key_size != kKeySize) return false;
  if (EVP_EncryptInit_ex(Ctx(encrypt_ctx), EVP_aes_128_ecb(), nullptr, key, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(Ctx(encrypt_ctx), 0) != 1)
    return false;
  if (EVP_DecryptInit_ex(Ctx(decrypt_ctx), EVP_aes_128_ecb(), nullptr, key, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(Ctx(decrypt_ctx), 0) != 1)
    return false;
  has_key = true;
  return true;
}

bool CardCipher::Run(void* ctx, const uint8_t* in, uint8_t* out) {
  if (!has_key) return false;
  // ECB without padding hands each whole block out at once and keeps nothing back, so the
  // context serves block after block without a final call.
  uint8_t result[kBlockSize + EVP_MAX_BLOCK_LENGTH];
  int size = 0;
  // Any output size other than one block counts as a failure.
  if (EVP_CipherUpdate(Ctx(ctx), result, &size, in, kBlockSize) != 1 || size != kBlockSize) return false;
  // The block is copied from the local result, so out may be the same buffer as in.
  std::memcpy(out, result, kBlockSize);
  return true;
}

bool CardCipher::Encrypt(const uint8_t* in, uint8_t* out) {
  return Run(encrypt_ctx, in, out);
}

bool CardCipher::Decrypt(const uint8_t* in, uint8_t* out) {
  return Run(decrypt_ctx, in, out);
}

QByteArray CardCipher::Encrypt(const QByteArray& block) {
  QByteArray out(kBlockSize, '\0');
  if (block.size() != kBlockSize ||
      !Encrypt(reinterpret_cast<const uint8_t*>(block.constData()), reinterpret_cast<uint8_t*>(out.data())))
    return QByteArray();
  return out;
}

QByteArray CardCipher::Decrypt(const QByteArray& block) {
  QByteArray out(kBlockSize, '\0');
  if (block.size() != kBlockSize ||
      !Decrypt(reinterpret_cast<const uint8_t*>(block.constData()), reinterpret_cast<uint8_t*>(out.data())))
    return QByteArray();
  return out;
}
