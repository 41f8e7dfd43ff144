ALTER TABLE courses DROP INDEX idx_courses_json_path_md5, DROP COLUMN json_path_md5;
