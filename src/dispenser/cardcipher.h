#pragma once

#include <QByteArray>

#include <cstdint>

// One AES-128 block, encrypted or decrypted on its own: no chaining, no padding (the card data
// block is exactly one cipher block). Both directions are set up together from one key.
class CardCipher {
 public:
  static const int kKeySize = 16;
  static const int kBlockSize = 16;

  CardCipher();
  ~CardCipher();
  CardCipher(const CardCipher&) = delete;
  CardCipher& operator=(const CardCipher&) = delete;

  // Sets up encryption and decryption with a 16-byte key. False (and no key) on any other size
  // or when the library refuses it.
  bool SetKey(const uint8_t* key, int key_size);
  bool SetKey(const QByteArray& key) {
    return SetKey(reinterpret_cast<const uint8_t*>(key.constData()), key.size());
  }
  bool HasKey() const { return has_key; }

  // One 16-byte block from in to out (which may be the same buffer). False without a key.
  bool Encrypt(const uint8_t* in, uint8_t* out);
  bool Decrypt(const uint8_t* in, uint8_t* out);
  // The same on byte arrays; an empty array when the input is not one block or there is no key.
  QByteArray Encrypt(const QByteArray& block);
  QByteArray Decrypt(const QByteArray& block);

 private:
  bool Run(void* ctx, const uint8_t* in, uint8_t* out);

  void* encrypt_ctx = nullptr;  // EVP_CIPHER_CTX, kept out of the header
  void* decrypt_ctx = nullptr;
  bool has_key = false;
};
