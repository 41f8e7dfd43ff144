-- The ingest asks whether a course holds a meta file's path. A path may be
-- 1,024 characters of four bytes, more than an InnoDB key takes (3,072
-- bytes, 767 on older row formats): the index holds the MD5 of the path's
-- bytes, which the lookup compares before the path itself.
ALTER TABLE courses
  ADD COLUMN json_path_md5 BINARY(16) AS (UNHEX(MD5(json_path))) STORED,
  ADD INDEX idx_courses_json_path_md5 (json_path_md5);
