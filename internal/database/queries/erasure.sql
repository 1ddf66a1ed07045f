-- name: EraseAccount :one
-- Erases a live account in one transaction (db/migrations/0011): false when
-- no live account has the id.
SELECT erase_account($1);
