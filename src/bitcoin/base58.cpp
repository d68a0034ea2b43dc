/*
 * Converts byte strings to base-58 text and back by long multiplication in a fixed buffer, and
 * adds a checksummed form on top. Leading zero bytes carry no numeric value, so both directions
 * count them apart and map each to one '1'. The check functions wrap the plain ones: encoding
 * appends four hash bytes before conversion, decoding converts first and then compares them.
 */
#include "bitcoin/base58.h"

#include <algorithm>
#include <array>

namespace bitcoin {
namespace {

constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<std::int8_t, 256> makeReverse() {
  std::array<std::int8_t, 256> table{};
  // -1 marks bytes outside the alphabet; zero could not, being the value of '1'.
  for (auto& v : table) v = -1;
  for (int i = 0; i < 58; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kReverse = makeReverse();

}  // namespace

std::string Base58Encode(ByteView data) {
  std::size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  // log(256) / log(58) < 1.38: digits of the base-58 number, most significant first.
  std::vector<std::uint8_t> digits((data.size() - zeros) * 138 / 100 + 1);
  std::size_t used = 0;
  for (std::size_t i = zeros; i < data.size(); ++i) {
    int carry = data[i];
    std::size_t j = 0;
    // Multiplies the number so far by 256 and adds the byte. The j < used test keeps going when
    // the carry is zero, since higher digits still need multiplying. Bytes 1, 0 give 256 = 4 * 58
    // + 24, hence "5R".
    for (auto it = digits.rbegin(); (carry != 0 || j < used) && it != digits.rend(); ++it, ++j) {
      carry += 256 * (*it);
      *it = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    used = j;
  }
  // The size estimate rounds up, so unused digits in front are skipped; they would print as extra
  // '1's.
  auto it = digits.begin() + static_cast<std::ptrdiff_t>(digits.size() - used);
  std::string out(zeros, '1');
  for (; it != digits.end(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

std::optional<Bytes> Base58Decode(std::string_view text) {
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // log(58) / log(256) < 0.733
  std::vector<std::uint8_t> bytes((text.size() - ones) * 733 / 1000 + 1);
  std::size_t used = 0;
  for (std::size_t i = ones; i < text.size(); ++i) {
    // The cast keeps characters above 127 from becoming negative indexes.
    int carry = kReverse[static_cast<unsigned char>(text[i])];
    if (carry < 0) return std::nullopt;
    std::size_t j = 0;
    for (auto it = bytes.rbegin(); (carry != 0 || j < used) && it != bytes.rend(); ++it, ++j) {
      carry += 58 * (*it);
      *it = static_cast<std::uint8_t>(carry % 256);
      carry /= 256;
    }
    used = j;
  }
  Bytes out(ones, 0);
  out.insert(out.end(), bytes.end() - static_cast<std::ptrdiff_t>(used), bytes.end());
  return out;
}

std::string Base58CheckEncode(std::uint8_t version, ByteView payload) {
  Bytes data;
  data.reserve(payload.size() + 5);
  data.push_back(version);
  data.insert(data.end(), payload.begin(), payload.end());
  Uint256 check = DoubleSha256(data);
  data.insert(data.end(), check.begin(), check.begin() + 4);
  return Base58Encode(data);
}

std::optional<Base58CheckData> Base58CheckDecode(std::string_view text) {
  auto data = Base58Decode(text);
  if (!data || data->size() < 5) return std::nullopt;
  // At least five bytes are present, so the body holds the version byte even when the payload is
  // empty.
  ByteView body(data->data(), data->size() - 4);
  Uint256 check = DoubleSha256(body);
  if (!std::equal(check.begin(), check.begin() + 4, data->end() - 4)) return std::nullopt;
  Base58CheckData out;
  out.version = body[0];
  out.payload.assign(body.begin() + 1, body.end());
  return out;
}

}  // namespace bitcoin
