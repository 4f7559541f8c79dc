#pragma once

// Every text the user interface shows is looked up here: an English key gives the text in the
// user's language ("lang" option, else the system locale), with English and then the key itself
// as fallbacks, one placeholder value put into the text's "{}" markers, and the family name
// replaced by the product name when the program runs under another application name.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace libquorvane::ui_interface {

// One entry of the language menu; every code has a table.
struct Language {
  std::string_view code;
  std::string_view name;  // in the language itself
};

// The language menu's entries, English first, in menu order.
std::span<const Language> language_list();

// What the lookup reads afresh on every call, so that a change takes effect on the next one.
class TranslationInputs {
 public:
  virtual ~TranslationInputs() = default;
  // The local option "lang" (empty: follow the system locale).
  virtual std::string lang_option() = 0;
  // The process's application name.
  virtual std::string app_name() = 0;
  // An environment variable's value; none when it is not set.
  virtual std::optional<std::string> environment(const char* name) = 0;
};

// The inputs of this process: the configuration store, the application name, the environment.
class ProcessTranslationInputs final : public TranslationInputs {
 public:
  std::string lang_option() override;
  std::string app_name() override;
  std::optional<std::string> environment(const char* name) override;
};

// The language code the inputs choose now ("de", "pt-br", ...; the option's text itself when it
// is set, so it may name no table).
std::string chosen_language(TranslationInputs& inputs);

// The code of the table a language code selects: its own, "pt-br" for "br" and "pt", English for
// any code without a table (the empty code included).
std::string_view selected_table_code(std::string_view code);

// The lookup. One per process (the composition root builds it): it builds each table the first
// time it is needed and keeps it; concurrent first users wait for one builder. Safe to call from
// any thread.
class Translator {
 public:
  explicit Translator(TranslationInputs& inputs);
  ~Translator();
  Translator(const Translator&) = delete;
  Translator& operator=(const Translator&) = delete;

  // Never fails. A key's first "{...}" carries the placeholder value:
  // "rel-mouse-exit-{Ctrl+Alt}-tip" looks up "rel-mouse-exit-{}-tip" and fills its "{}" markers
  // with "Ctrl+Alt".
  std::string translate(std::string key) const;

 private:
  struct Tables;
  TranslationInputs& inputs_;
  std::unique_ptr<Tables> tables_;
};

}  // namespace libquorvane::ui_interface
