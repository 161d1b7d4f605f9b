#include "reflection/TypeInfo.h"

namespace reflection {

std::string_view cutEnumEntryName(std::string_view entryText) {
    const std::size_t end = entryText.find_first_of(std::string_view(" =\0", 3));
    return entryText.substr(0, end);
}

namespace details {

void _registerFieldInfo(StructInfo& info, FieldInfo field) {
    const std::uint64_t index = info.fields.size();
    info.fields.push_back(std::move(field));
    const FieldInfo& added = info.fields.back();
    // The last field registered under a name is listed first; an alias goes after every
    // field's own name, so a real name always wins over another field's alias.
    auto& own = info.nameIndex[added.name];
    own.insert(own.begin(), StructInfo::FieldEntry{index, 0});
    if (!added.aliasName.empty())
        info.nameIndex[added.aliasName].push_back(StructInfo::FieldEntry{index, 1});
}

} // namespace details

} // namespace reflection
