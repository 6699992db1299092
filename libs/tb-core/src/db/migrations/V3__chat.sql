-- Stored room and private chat, and the rooms that get an automatic now-playing post.

CREATE TABLE chat_messages (
    id        INTEGER PRIMARY KEY AUTOINCREMENT,
    kind      TEXT NOT NULL,    -- room, private_in, private_out or system
    room      TEXT,
    peer      TEXT,
    username  TEXT NOT NULL,
    text      TEXT NOT NULL,
    ts        INTEGER NOT NULL,
    UNIQUE(kind, room, peer, username, text, ts)
);

CREATE INDEX idx_chat_room ON chat_messages(room, ts);
CREATE INDEX idx_chat_peer ON chat_messages(peer, ts);

CREATE TABLE room_auto_share (
    room TEXT PRIMARY KEY
);
