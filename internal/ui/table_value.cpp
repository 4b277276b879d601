// A table cell's value, the same on every platform: the text the table-model
// handler made, owned by the toolkit once returned.
#include <string>
#include <utility>

#include "internal/ui/ui.h"

namespace varnel::ui {

class TableValue {
 public:
  explicit TableValue(std::string text) : text(std::move(text)) {}
  std::string text;
};

TableValue* NewTableValueString(const std::string& text) { return new TableValue(text); }

const std::string& TableValueString(const TableValue* v) { return v->text; }

void FreeTableValue(TableValue* v) { delete v; }

}  // namespace varnel::ui
