/*
 * Keeps settings as key and value pairs in one QSettings object. Keys and texts cross between
 * std::string and QString as UTF-8 on every call.
 */
#include "ui/QtSettingsStore.hpp"

#include <QString>
#include <QVariant>

namespace {

QString qtKey(const std::string& key) { return QString::fromStdString(key); }

}  // namespace

QtSettingsStore::QtSettingsStore() : settings_("Quillmarch", "Quillmarch Agent") {}

std::optional<std::string> QtSettingsStore::text(const std::string& key) {
  const QVariant value = settings_.value(qtKey(key));
  // A missing key gives an invalid variant, so it reads as nullopt, distinct from a stored empty
  // text.
  if (!value.isValid()) return std::nullopt;
  return value.toString().toStdString();
}

double QtSettingsStore::number(const std::string& key) {
  // INI files keep numbers as text; a value that does not read as a number counts as 0.
  bool ok = false;
  // A missing key leaves ok false as well, so callers cannot tell it from a stored 0.
  const double value = settings_.value(qtKey(key)).toDouble(&ok);
  return ok ? value : 0;
}

void QtSettingsStore::set(const std::string& key, const std::string& value) {
  settings_.setValue(qtKey(key), QString::fromStdString(value));
}

void QtSettingsStore::set(const std::string& key, double value) {
  settings_.setValue(qtKey(key), value);
}

void QtSettingsStore::remove(const std::string& key) { settings_.remove(qtKey(key)); }
