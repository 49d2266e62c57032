#pragma once

// Schemas of the OpenAPI 3.0 dialect of JSON Schema, made from the field lists themselves, so that
// a document cannot drift from what is decoded and encoded. Records become named components,
// referenced where they are used; validation rules become constraints ("required" lists,
// minLength, maxItems, enum, formats).

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/fields.h"
#include "base/json/value.h"

namespace ostrel::json {

// Helpers for building documents by hand.
Value Text(std::string_view text);
Value Obj(std::vector<Member> members);
Value List(std::vector<Value> items);
Value Texts(const std::vector<std::string>& texts);

class SchemaSet {
 public:
  // The schema of a value of `type`; a record is added to the components and referenced.
  Value SchemaOf(const TypeInfo& type);
  // A reference to `record` documented under `name`, for a field list that several components
  // share (one send answer under each route's own name); the record's own name when empty.
  Value NamedRecord(std::string_view name, const RecordInfo& record);
  // The fields of `record` that `keep` accepts (and that are not hidden), inline.
  Value InlineRecord(const RecordInfo& record,
                     const std::function<bool(const FieldInfo&)>& keep = nullptr);
  // A request's body: the fields that `keep` accepts, inline, where "required" (here and in the
  // records that its lists hold) also refuses null, since the request's validation does.
  Value RequestBody(const RecordInfo& record, const std::function<bool(const FieldInfo&)>& keep);
  // One field's schema, with the constraints of its rules, its description and its example.
  Value FieldSchema(const FieldInfo& field);
  // A component of one's own, such as a union; a later one of the same name replaces it.
  void Add(std::string name, Value schema);
  // "#/components/schemas/<name>".
  static Value Ref(std::string_view name);

  // The components, by name.
  Value Components() const;
  bool Has(std::string_view name) const { return components_.contains(name); }
  // Names that two different records claimed: the second one was left out, so the document would
  // describe it wrongly.
  const std::vector<std::string>& clashes() const { return clashes_; }

 private:
  std::map<std::string, Value, std::less<>> components_;
  std::map<std::string, const RecordInfo*, std::less<>> records_;
  std::vector<std::string> clashes_;
  bool in_request_ = false;  // while RequestBody runs
};

// The document with two blanks of indentation per level, keys in their order.
std::string PrettyPrint(const Value& value);

}  // namespace ostrel::json
