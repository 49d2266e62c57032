/*
 * Turns type and field descriptions into OpenAPI schemas, built as Value trees. SchemaOf handles a
 * type and passes records to NamedRecord, which stores a component and returns a reference;
 * InlineRecord builds the properties through FieldSchema, which calls SchemaOf again for nested
 * types. Components fill up as a side effect of these calls, so Components() is complete only
 * after the schemas of the whole document have been asked for. PrettyPrint then turns a tree into
 * text.
 */
#include "base/json/schema.h"

#include "base/json/writer.h"
#include "base/text.h"

namespace ostrel::json {
namespace {

// One rule, as views into the text given to RulesOf, which must outlive them. "min=3" has the tag
// "min" and the parameter "3"; "required" has an empty parameter.
struct Rule {
  std::string_view tag;
  std::string_view parameter;
};

// The value's own rules; with `item_rules`, those after "dive" go there.
std::vector<Rule> RulesOf(std::string_view rules, bool& dive_seen,
                          std::vector<Rule>* item_rules = nullptr) {
  // For example, "required,max=5,dive,max=20" returns required and max=5, and puts max=20 into
  // item_rules.
  std::vector<Rule> parsed;
  for (const std::string_view rule : Split(rules, ',')) {
    if (rule.empty()) continue;
    const auto halves = Cut(rule, "=");
    const Rule each{halves ? halves->first : rule, halves ? halves->second : std::string_view()};
    // dive_seen carries over between rounds, so callers pass it in as false; were it true, the
    // value's own rules would be taken for those of its items.
    if (dive_seen) {
      if (item_rules == nullptr) break;
      item_rules->push_back(each);
    } else if (each.tag == "dive") {
      dive_seen = true;  // What follows applies to the items: plain values, or records with
                         // rules of their own.
    } else {
      parsed.push_back(each);
    }
  }
  return parsed;
}

// The bound that "min" or "max" sets, for a value of `type`.
std::string_view BoundKey(std::string_view tag, const TypeInfo* type) {
  const bool min = tag == "min";
  if (type != nullptr && type->type == Type::kString) return min ? "minLength" : "maxLength";
  if (type != nullptr && type->type == Type::kArray) return min ? "minItems" : "maxItems";
  return min ? "minimum" : "maximum";
}

// Replaces the value where the key stands, or appends the key at the end. Keys thus stay unique
// and in the order first set, and a later constraint overrides an earlier one.
void Set(Value& object, std::string_view key, Value value) {
  for (Member& member : object.members()) {
    if (member.key == key) {
      member.value = std::move(value);
      return;
    }
  }
  object.members().push_back({std::string(key), std::move(value)});
}

// The text goes into the document unconverted, so it must already be a valid JSON number.
Value Number(std::string_view text) { return Value::Number(std::string(text)); }

// The example as the field's own JSON type: text stays text, anything else is read as JSON.
Value ExampleOf(const FieldInfo& field) {
  // An integer field's example "5" becomes the number 5, while a string field's stays "5" in
  // quotes. An example that does not parse falls back to text.
  if (field.type != nullptr && field.type->type != Type::kString) {
    if (auto parsed = Parse(field.example)) return *std::move(parsed);
  }
  return Text(field.example);
}

void Indent(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// `depth` is the level of the line on which the value starts: children go one level deeper and the
// closing bracket returns to it. The caller has already written the indentation and any key, so
// nothing precedes the value here. Empty containers stay on one line.
void PrettyInto(std::string& out, const Value& value, int depth) {
  switch (value.kind()) {
    case Kind::kNull:
      out += "null";
      return;
    case Kind::kBool:
      out += value.boolean() ? "true" : "false";
      return;
    case Kind::kNumber:
      out += value.text();
      return;
    case Kind::kString:
      AppendQuoted(out, value.text());
      return;
    case Kind::kArray: {
      if (value.items().empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (std::size_t i = 0; i < value.items().size(); ++i) {
        if (i > 0) out += ',';
        Indent(out, depth + 1);
        PrettyInto(out, value.items()[i], depth + 1);
      }
      Indent(out, depth);
      out += ']';
      return;
    }
    case Kind::kObject: {
      if (value.members().empty()) {
        out += "{}";
        return;
      }
      out += '{';
      for (std::size_t i = 0; i < value.members().size(); ++i) {
        if (i > 0) out += ',';
        Indent(out, depth + 1);
        AppendQuoted(out, value.members()[i].key);
        out += ": ";
        PrettyInto(out, value.members()[i].value, depth + 1);
      }
      Indent(out, depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

Value Text(std::string_view text) { return Value::String(std::string(text)); }
Value Obj(std::vector<Member> members) { return Value::Object(std::move(members)); }
Value List(std::vector<Value> items) { return Value::Array(std::move(items)); }

Value Texts(const std::vector<std::string>& texts) {
  std::vector<Value> items;
  items.reserve(texts.size());
  for (const std::string& text : texts) items.push_back(Text(text));
  return List(std::move(items));
}

Value SchemaSet::Ref(std::string_view name) {
  return Obj({{"$ref", Text(fmt::format("#/components/schemas/{}", name))}});
}

Value SchemaSet::SchemaOf(const TypeInfo& type) {
  Value schema = Obj({});
  switch (type.type) {
    case Type::kAny:
      // The schema stays {}, which accepts any value.
      break;
    case Type::kBoolean:
      Set(schema, "type", Text("boolean"));
      break;
    case Type::kInteger:
      Set(schema, "type", Text("integer"));
      break;
    case Type::kNumber:
      Set(schema, "type", Text("number"));
      break;
    case Type::kString:
      Set(schema, "type", Text("string"));
      break;
    case Type::kArray:
      Set(schema, "type", Text("array"));
      Set(schema, "items", type.items != nullptr ? SchemaOf(*type.items) : Obj({}));
      break;
    case Type::kMap:
      Set(schema, "type", Text("object"));
      Set(schema, "additionalProperties", type.items != nullptr ? SchemaOf(*type.items) : Obj({}));
      break;
    case Type::kRecord:
      schema = NamedRecord({}, type.record());
      break;
  }
  if (!type.format.empty()) Set(schema, "format", Text(type.format));
  if (!type.choices.empty()) {
    std::vector<Value> choices;
    for (const std::string_view choice : type.choices) choices.push_back(Text(choice));
    Set(schema, "enum", List(std::move(choices)));
  }
  // OpenAPI 3.0 ignores what stands beside a $ref, and the empty schema of kAny names no type that
  // nullable could widen.
  if (type.nullable && type.type != Type::kRecord && type.type != Type::kAny) {
    Set(schema, "nullable", Value::Bool(true));
  }
  return schema;
}

// Records are told apart by address, not by content, and the pointer is kept, so `record` must
// outlive this set. Asking again for the same record only yields the reference; a different one
// under a taken name is noted as a clash and gets the reference to the first.
Value SchemaSet::NamedRecord(std::string_view name, const RecordInfo& record) {
  if (name.empty()) name = record.name;
  if (const auto known = records_.find(name); known != records_.end()) {
    if (known->second != &record) clashes_.emplace_back(name);
    return Ref(name);
  }
  // Entered before the fields are walked: a record that contains itself is then found above and
  // gets a reference, where it would otherwise recurse without end.
  records_.emplace(std::string(name), &record);
  components_.insert_or_assign(std::string(name), Obj({}));  // Stops a cycle here.
  components_[std::string(name)] = InlineRecord(record);
  return Ref(name);
}

Value SchemaSet::FieldSchema(const FieldInfo& field) {
  Value schema = field.type != nullptr ? SchemaOf(*field.type) : Obj({});
  if (schema.Find("$ref") != nullptr && (!field.description.empty() || !field.example.empty())) {
    schema = Obj({{"allOf", List({std::move(schema)})}});  // A reference takes no siblings.
  }
  // The order gives precedence: the field's format replaces the one from its type, and a uuid, url
  // or email rule below replaces both.
  if (!field.format.empty()) Set(schema, "format", Text(field.format));
  bool dive = false;
  std::vector<Rule> item_rules;
  for (const Rule& rule : RulesOf(field.rules, dive, &item_rules)) {
    if (rule.tag == "min" || rule.tag == "max") {
      Set(schema, BoundKey(rule.tag, field.type), Number(rule.parameter));
    } else if (rule.tag == "oneof") {
      std::vector<Value> words;
      for (const std::string_view word : Split(rule.parameter, ' ')) words.push_back(Text(word));
      // Takes the place of an enum that SchemaOf made from the type's choices.
      Set(schema, "enum", List(std::move(words)));
    } else if (rule.tag == "uuid") {
      Set(schema, "format", Text("uuid"));
    } else if (rule.tag == "url") {
      Set(schema, "format", Text("uri"));
    } else if (rule.tag == "email") {
      Set(schema, "format", Text("email"));
    } else if (rule.tag == "required" && in_request_) {
      // The "required" list only demands that the key be present, so refusing null takes the
      // removal of nullable as well.
      std::erase_if(schema.members(), [](const Member& m) { return m.key == "nullable"; });
    }
  }
  // The bounds of each plain item of a list; a record's items have their own schema.
  const TypeInfo* item = field.type != nullptr ? field.type->items : nullptr;
  // With "max=5,dive,max=20" on a list of strings, the list has maxItems 5 from the loop above and
  // its items get maxLength 20 here.
  if (item != nullptr && item->type != Type::kRecord) {
    for (Member& member : schema.members()) {
      if (member.key != "items") continue;
      for (const Rule& rule : item_rules) {
        if (rule.tag == "min" || rule.tag == "max") {
          Set(member.value, BoundKey(rule.tag, item), Number(rule.parameter));
        }
      }
    }
  }
  if (!field.description.empty()) Set(schema, "description", Text(field.description));
  if (!field.example.empty()) Set(schema, "example", ExampleOf(field));
  return schema;
}

Value SchemaSet::InlineRecord(const RecordInfo& record,
                              const std::function<bool(const FieldInfo&)>& keep) {
  std::vector<Member> properties;
  std::vector<Value> required;
  for (const FieldInfo& field : record.fields) {
    // A field skipped here is missing from the "required" list too, so that list names no property
    // left out of the schema.
    if (field.hidden || (keep && !keep(field))) continue;
    properties.push_back({std::string(field.key), FieldSchema(field)});
    bool dive = false;
    // Without item_rules the parsing stops at "dive", so a "required" meant for the items does not
    // make the field itself required.
    for (const Rule& rule : RulesOf(field.rules, dive)) {
      if (rule.tag == "required") required.push_back(Text(field.key));
    }
  }
  Value schema = Obj({{"type", Text("object")}, {"properties", Obj(std::move(properties))}});
  // Left out when empty, since OpenAPI 3.0 does not allow an empty "required" list.
  if (!required.empty()) Set(schema, "required", List(std::move(required)));
  return schema;
}

Value SchemaSet::RequestBody(const RecordInfo& record,
                             const std::function<bool(const FieldInfo&)>& keep) {
  // The earlier state is put back rather than set to false, so a call made while another request
  // body is being built does not end that one's mode.
  const bool outer = in_request_;
  in_request_ = true;
  Value body = InlineRecord(record, keep);
  in_request_ = outer;
  return body;
}

void SchemaSet::Add(std::string name, Value schema) {
  components_.insert_or_assign(std::move(name), std::move(schema));
}

// Returns copies in name order, as the map keeps them, so the output does not depend on the order
// in which schemas were added.
Value SchemaSet::Components() const {
  std::vector<Member> members;
  members.reserve(components_.size());
  for (const auto& [name, schema] : components_) members.push_back({name, schema});
  return Obj(std::move(members));
}

std::string PrettyPrint(const Value& value) {
  std::string out;
  PrettyInto(out, value, 0);
  return out;
}

}  // namespace ostrel::json
