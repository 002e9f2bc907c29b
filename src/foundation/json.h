#pragma once
// JSON text: one reader and one serializer with the forms the system writes.
//
// Json keeps key order (as ordered_json does): key order is part of almost every record.
// Floats are written as the shortest text that reads back (2650.0, 1e-05, 1e+16),
// integers stay integers, and NaN / Infinity / -Infinity are written and read as
// those bare tokens (some state files hold Infinity).
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::foundation {

// The members of a Json object: nlohmann's ordered map, growing by moving its
// values. The map keeps (const key, value) pairs in a vector, and such a pair
// cannot be moved, so the plain vector deep-copies every value, whole nested
// records, each time it grows. Here the values are moved and only the (short)
// keys are copied. Lookups, order and every other operation are the base's.
template <class Key, class T, class Less = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
struct JsonMembers : nlohmann::ordered_map<Key, T, Less, Allocator> {
  using Base = nlohmann::ordered_map<Key, T, Less, Allocator>;
  using Container = typename Base::Container;
  using iterator = typename Base::iterator;
  using value_type = typename Base::value_type;
  using size_type = typename Base::size_type;
  using key_compare = typename Base::key_compare;
  using Base::Base;
  using Base::operator[];

  template <class KeyType>
  static constexpr bool kUsableKey =
      nlohmann::detail::is_usable_as_key_type<key_compare, Key, KeyType>::value;

  std::pair<iterator, bool> emplace(const Key& key, T&& value) {
    if (auto found = find_key(key); found != this->end()) return {found, false};
    return {append(key, std::move(value)), true};
  }
  template <class KeyType, std::enable_if_t<kUsableKey<KeyType>, int> = 0>
  std::pair<iterator, bool> emplace(KeyType&& key, T&& value) {
    if (auto found = find_key(key); found != this->end()) return {found, false};
    return {append(std::forward<KeyType>(key), std::move(value)), true};
  }

  T& operator[](const Key& key) { return emplace(key, T{}).first->second; }
  template <class KeyType, std::enable_if_t<kUsableKey<KeyType>, int> = 0>
  T& operator[](KeyType&& key) {
    return emplace(std::forward<KeyType>(key), T{}).first->second;
  }

  std::pair<iterator, bool> insert(value_type&& member) {
    return emplace(member.first, std::move(member.second));
  }
  std::pair<iterator, bool> insert(const value_type& member) {
    if (auto found = find_key(member.first); found != this->end()) return {found, false};
    return {append(member.first, member.second), true};
  }
  template <class InputIt, class = std::enable_if_t<std::is_convertible_v<
                                typename std::iterator_traits<InputIt>::iterator_category, std::input_iterator_tag>>>
  void insert(InputIt first, InputIt last) {
    for (; first != last; ++first) insert(*first);
  }

  void reserve(size_type wanted) {
    if (wanted > this->capacity()) regrow(wanted);
  }

  // Appends a member whose key is known to be absent, without the search.
  template <class K, class V>
  iterator append(K&& key, V&& value) {
    if (this->size() < this->capacity()) {
      Container::emplace_back(std::forward<K>(key), std::forward<V>(value));
    } else {
      // The arguments may live in this map: take them before the storage moves.
      value_type member(std::forward<K>(key), std::forward<V>(value));
      regrow(this->empty() ? 4 : 2 * this->capacity());
      Container::emplace_back(member.first, std::move(member.second));
    }
    return std::prev(this->end());
  }

 private:
  template <class K>
  iterator find_key(const K& key) {
    key_compare same;
    for (auto it = this->begin(); it != this->end(); ++it) {
      if (same(it->first, key)) return it;
    }
    return this->end();
  }

  void regrow(size_type room) {
    Container wider(this->get_allocator());
    wider.reserve(room);
    try {
      for (auto& member : *this) wider.emplace_back(member.first, std::move(member.second));
    } catch (...) {
      // A key copy failed: hand the moved values back, the map stays as it was.
      for (size_type i = 0; i < wider.size(); ++i) this->begin()[i].second = std::move(wider[i].second);
      throw;
    }
    Container::swap(wider);
  }
};

}  // namespace qv::foundation

namespace qv {
using Json = nlohmann::basic_json<foundation::JsonMembers>;
}  // namespace qv

namespace qv::foundation {

struct JsonForm {
  int indent = -1;                      // < 0: one line
  std::string_view item_separator = ",";
  std::string_view key_separator = ":";
  bool ascii = false;                   // \uXXXX (lower-case hex, surrogate pairs) for non-ASCII
  bool sort_keys = false;               // only where a record says so
  bool fixed_point = false;             // finite numbers never in exponent form ("0.00001")
};

// File form: indent 2, non-ASCII kept (UTF-8, no BOM).
inline constexpr JsonForm kFileJson{2, ",", ": ", false, false};
// Compact: "," and ":".
inline constexpr JsonForm kCompactJson{-1, ",", ":", false, false};
// The default Python form: ", " and ": " on one line (AI user content, small marker files).
inline constexpr JsonForm kPythonJson{-1, ", ", ": ", false, false};

constexpr JsonForm ascii_escaped(JsonForm form) {
  form.ascii = true;
  return form;
}
constexpr JsonForm sorted_keys(JsonForm form) {
  form.sort_keys = true;
  return form;
}
constexpr JsonForm fixed_point(JsonForm form) {
  form.fixed_point = true;
  return form;
}

// Serializes in the given form, laid out as Python's json.dumps does. Invalid
// UTF-8 in strings is written as U+FFFD.
std::string to_json_text(const Json& value, const JsonForm& form = kFileJson);

// Parses JSON text. Accepts a leading byte-order mark, replaces invalid UTF-8 with
// U+FFFD, and reads the bare tokens NaN, Infinity and -Infinity as doubles.
// Integers read as int64, else uint64, else (beyond 64 bits) as doubles.
// Throws JsonDecodeError on malformed text or trailing garbage; its text names the
// fault and the place: "Expecting value: line 1 column 5 (char 4)".
Json parse_json(std::string_view text);

// ordered_json finds a key by a linear search, so an object built member by
// member through operator[] or contains() costs the square of its size. These
// two copy members in one pass (a mailbox file may carry any number of keys).

// The members of `object` whose keys are not among `skipped`, in their order;
// an empty object when `object` is no object.
Json members_except(const Json& object, std::span<const std::string_view> skipped);
Json members_except(const Json& object, std::initializer_list<std::string_view> skipped);

// Appends to the object `out` the members of `extra` whose keys it lacks, in
// their order; nothing when `extra` is no object.
void add_missing_members(Json& out, const Json& extra);

// Reads and parses a file. Throws OsError (errno kept) when it cannot be read and
// JsonDecodeError when it does not parse.
Json read_json_file(const std::filesystem::path& path);

}  // namespace qv::foundation
