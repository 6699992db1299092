-- Tracks moved out of the download folder stay visible in the Downloads tab's
-- "Moved" section until the markers are cleared.
ALTER TABLE tracks ADD COLUMN moved INTEGER NOT NULL DEFAULT 0;
