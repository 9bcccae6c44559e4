// The database schema and the steps that bring a database written by an older collector up to
// it: missing columns are added from the CREATE TABLE text, then the named migrations run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "storage/sqlite.h"

namespace storage {

// Every table and index, as CREATE ... IF NOT EXISTS statements separated by ";".
extern const std::string_view kSchema;

// Creates the tables (adding the columns an existing table lacks) and then the indexes.
base::Status applySchema(Db& db, std::string_view schema);

// Adds the columns that one CREATE TABLE statement declares and the existing table lacks.
base::Status ensureColumns(Db& db, std::string_view create_table);

// A CREATE TABLE column definition made acceptable to ALTER TABLE ADD COLUMN.
std::string addColumnDef(std::string_view name, std::string_view definition);

// Cuts "--" comments up to each line end; every line of the result ends with "\n".
std::string stripSQLComments(std::string_view text);

// The first n white-space-separated words joined by single spaces.
std::string firstWords(std::string_view text, int n);

// The named migrations of older databases, run after applySchema.
base::Status runMigrations(Db& db);

// A CREATE TABLE statement split into its table name and the text between the first "(" and
// the last ")"; matched case-insensitively, IF NOT EXISTS optional.
struct TableStatement {
  std::string name;
  std::string body;
};
bool matchCreateTable(std::string_view stmt, TableStatement* out);

// One column declaration of a CREATE TABLE body: the name and the rest of its text.
struct ColumnDecl {
  std::string_view name;
  std::string_view definition;
};
// The column declarations of a CREATE TABLE body, in order (items separated by the commas
// outside parentheses); table constraints (PRIMARY, UNIQUE, FOREIGN, CHECK, CONSTRAINT) are
// left out. The views point into body.
std::vector<ColumnDecl> declaredColumns(std::string_view body);
// A column name as SQLite compares names: ASCII letters folded to lower case.
std::string columnKey(std::string_view name);

}  // namespace storage
