#pragma once

// Checks a record against the rules of its field list, such as "required,uuid" or
// "omitempty,min=1,max=100,dive". The rules:
//
//   required   text not empty, number not 0, boolean true, list present (an empty one is)
//   omitempty  skips the field's other rules when it is empty in the sense of required
//   uuid       8-4-4-4-12 hexadecimal digits, either case
//   url        a scheme and a host, an opaque part or a fragment; "file" needs a path beyond "/"
//   email      one address: a local part, "@" and a domain with a dot
//   min=n      at least n code points, items, or as a number
//   max=n      at most, likewise
//   oneof=a b  one of the words, exactly
//   dive       the items of a list, each record by its own rules, each other item by the rules
//              that follow
//
// Each field reports its first failing rule; fields are checked in list order.

#include <array>
#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json/fields.h"

namespace ostrel::gateway {

// One failed rule, as clients see it in "details".
struct FieldError {
  std::string field;    // the field's name in its record, or in its list item
  std::string tag;      // the rule, "min"
  std::string value;    // the rule's parameter, "1"; left out when empty
  std::string message;  // "Key: 'SendTextRequest.Text' Error:Field validation for 'Text' ..."

  static constexpr auto JsonFields() {
    return json::Fields("FieldError", json::Field("field", &FieldError::field),
                        json::Field("tag", &FieldError::tag),
                        json::Field("value", &FieldError::value).OmitEmpty(),
                        json::Field("message", &FieldError::message));
  }
};

namespace validation {

// What the rules see of one value.
struct Subject {
  enum class Shape { kText, kInteger, kNumber, kBoolean, kList, kOther };
  Shape shape = Shape::kOther;
  std::string_view text;
  double number = 0;
  bool boolean = false;
  bool present = true;  // for lists
  std::size_t size = 0;
};

// The first rule of `rules` that fails for `subject`, as {tag, parameter}, stopping at "dive";
// `dive` tells whether the rules went on to a "dive" and where the item rules start.
struct Outcome {
  std::optional<std::pair<std::string, std::string>> failed;
  bool dive = false;
  std::string_view item_rules;
};
Outcome Check(const Subject& subject, std::string_view rules);

FieldError MakeFieldError(std::string_view path, std::string_view name, std::string tag,
                          std::string value);

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {
  using Item = T;
};

template <typename T>
Subject SubjectOf(const T& value) {
  using Shape = Subject::Shape;
  if constexpr (std::same_as<T, std::string>) {
    return {.shape = Shape::kText, .text = value};
  } else if constexpr (std::same_as<T, bool>) {
    return {.shape = Shape::kBoolean, .boolean = value};
  } else if constexpr (std::integral<T>) {
    return {.shape = Shape::kInteger, .number = static_cast<double>(value)};
  } else if constexpr (std::floating_point<T>) {
    return {.shape = Shape::kNumber, .number = static_cast<double>(value)};
  } else if constexpr (IsVector<T>::value) {
    return {.shape = Shape::kList, .size = value.size()};
  } else if constexpr (requires {
                         typename T::value_type;
                         value.has_value();
                       }) {
    if (value) return SubjectOf(*value);
    Subject absent = SubjectOf(typename T::value_type{});
    absent.present = false;
    return absent;
  } else {
    return {};
  }
}

template <typename Record>
void CheckRecord(const Record& record, const std::string& path, std::vector<FieldError>& errors);

template <typename T>
void CheckItems(const T& value, std::string_view item_rules, const std::string& path,
                std::string_view name, std::vector<FieldError>& errors) {
  if constexpr (IsVector<T>::value) {
    using Item = typename IsVector<T>::Item;
    for (std::size_t i = 0; i < value.size(); ++i) {
      const std::string item_path = fmt::format("{}[{}]", path, i);
      if constexpr (json::HasFields<Item>) {
        CheckRecord(value[i], item_path, errors);
      } else if (!item_rules.empty()) {
        const Outcome outcome = Check(SubjectOf(value[i]), item_rules);
        if (outcome.failed) {
          errors.push_back(MakeFieldError(item_path, fmt::format("{}[{}]", name, i),
                                          outcome.failed->first, outcome.failed->second));
        }
      }
    }
  } else if constexpr (requires {
                         typename T::value_type;
                         value.has_value();
                       }) {
    if (value) CheckItems(*value, item_rules, path, name, errors);
  }
}

// Whether `rules` name `tag` for the value itself, before any "dive".
constexpr bool HasOwnRule(std::string_view rules, std::string_view tag) {
  while (!rules.empty()) {
    const std::size_t comma = rules.find(',');
    const std::string_view rule = rules.substr(0, comma);
    rules = comma == std::string_view::npos ? std::string_view() : rules.substr(comma + 1);
    const std::string_view name = rule.substr(0, rule.find('='));
    if (name == "dive") return false;
    if (name == tag) return true;
  }
  return false;
}

// "required" on a list means present, which a plain std::vector cannot tell from empty.
template <std::size_t N>
constexpr bool RequiredListsCanBeAbsent(const std::array<json::FieldInfo, N>& fields) {
  for (const json::FieldInfo& field : fields) {
    if (field.type->type == json::Type::kArray && !field.type->nullable &&
        HasOwnRule(field.rules, "required")) {
      return false;
    }
  }
  return true;
}

template <typename Record>
void CheckRecord(const Record& record, const std::string& path, std::vector<FieldError>& errors) {
  static_assert(RequiredListsCanBeAbsent(json::RecordMeta<Record>::kInfos),
                "a list that is \"required\" must be a std::optional, so that an absent list "
                "fails and an empty one passes");
  json::ForEachField(record, [&](const json::FieldInfo& info, const auto& member) {
    if (info.rules.empty()) return;
    const std::string field_path = fmt::format("{}.{}", path, info.name);
    const Outcome outcome = Check(SubjectOf(member), info.rules);
    if (outcome.failed) {
      errors.push_back(
          MakeFieldError(field_path, info.name, outcome.failed->first, outcome.failed->second));
      return;
    }
    if (outcome.dive) CheckItems(member, outcome.item_rules, field_path, info.name, errors);
  });
}

}  // namespace validation

// Every failing field of `record`, in list order; nothing when all rules hold.
template <json::HasFields Record>
std::vector<FieldError> CollectFieldErrors(const Record& record) {
  std::vector<FieldError> errors;
  validation::CheckRecord(record, std::string(json::Describe<Record>().name), errors);
  return errors;
}

// Fails with an application error of `code`, "validation failed" and the field errors as its
// details.
template <json::HasFields Record>
Result<void> ValidateWithCode(const Record& record, std::string_view code);

template <json::HasFields Record>
Result<void> Validate(const Record& record) {
  return ValidateWithCode(record, "VALIDATION_FAILED");
}

// The error that ValidateWithCode gives for these field errors.
Error ValidationError(std::string_view code, const std::vector<FieldError>& errors);

template <json::HasFields Record>
Result<void> ValidateWithCode(const Record& record, std::string_view code) {
  const std::vector<FieldError> errors = CollectFieldErrors(record);
  if (errors.empty()) return {};
  return Fail(ValidationError(code, errors));
}

}  // namespace ostrel::gateway
