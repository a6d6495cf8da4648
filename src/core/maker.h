#pragma once

#include <QString>

// The web address that ends test receipts and collection reports ("Автоматизировано: ..."):
// key "footer_address" of section "printer", else the maker's own.
constexpr char kMakerWebAddress[] = "ostrel.example";

QString FooterWebAddress();
