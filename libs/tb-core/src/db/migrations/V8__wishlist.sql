-- Wishlist: wanted tracks that are searched for periodically and downloaded on a hit.

CREATE TABLE wishlist (
    id             INTEGER PRIMARY KEY AUTOINCREMENT,
    title          TEXT NOT NULL,
    artist         TEXT,
    min_bitrate    INTEGER,          -- kbit/s, NULL for any
    lossless_only  INTEGER NOT NULL DEFAULT 0,
    min_size       INTEGER,          -- bytes, NULL for any
    max_size       INTEGER,          -- bytes, NULL for any
    enabled        INTEGER NOT NULL DEFAULT 1,
    last_checked   INTEGER,
    last_hit       INTEGER,
    created_at     INTEGER NOT NULL DEFAULT (unixepoch())
);
