-- A per-track volume identity and an unavailable flag, so tracks on unmounted drives
-- are kept rather than removed.
ALTER TABLE tracks ADD COLUMN device_id TEXT;
ALTER TABLE tracks ADD COLUMN unavailable INTEGER NOT NULL DEFAULT 0;

CREATE INDEX idx_tracks_unavailable ON tracks(unavailable);
