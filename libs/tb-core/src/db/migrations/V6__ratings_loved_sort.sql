-- The loved mark and the sort tags used when browsing.
ALTER TABLE tracks ADD COLUMN loved INTEGER NOT NULL DEFAULT 0;
ALTER TABLE tracks ADD COLUMN sort_artist TEXT;
ALTER TABLE tracks ADD COLUMN sort_album_artist TEXT;
ALTER TABLE tracks ADD COLUMN sort_album TEXT;

CREATE INDEX idx_tracks_loved ON tracks(loved);
