-- The table constraint lets duplicates with a NULL room or peer through (NULLs are distinct);
-- this index folds NULL to '' so message intake can drop a message it already stored.
CREATE UNIQUE INDEX IF NOT EXISTS idx_chat_dedupe ON chat_messages(
    kind, COALESCE(room, ''), COALESCE(peer, ''), username, text, ts
);
