#pragma once

// The maker's web address, printed at the end of test receipts and collection reports.
constexpr char kMakerWebAddress[] = "ostrel.example";
