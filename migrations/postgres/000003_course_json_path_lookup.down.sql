DROP INDEX idx_courses_json_path;
