-- The ingest asks whether a course holds a meta file's path. A path may be
-- 1,024 characters of four bytes, more than a btree entry holds (about
-- 2,700 bytes); a hash index keeps a hash of any value and serves the
-- equality the lookup asks.
CREATE INDEX idx_courses_json_path ON courses USING hash (json_path);
