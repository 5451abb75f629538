// JsonSchema: a JSON Schema (draft 2020-12) of what -json gives, made from
// the property definitions that the reporter packages ship: per data type,
// each defined property with its type (a byte count is an integer, a
// literal a text), its level, and the number, unit and yes/no siblings that
// -json adds beside a text.
#pragma once

#include <RGSupport/PlistValue.h>
#include <RGSupport/RGDocument.h>

namespace rigscan {

// The schema of {"schemaVersion": 2, "records": [...]} for the data types
// that the document's reporter packages declare; records of other data
// types are checked for the shape of every record.
rg::PlistValue recordsJsonSchema(rg::RGDocument& document);

}  // namespace rigscan
