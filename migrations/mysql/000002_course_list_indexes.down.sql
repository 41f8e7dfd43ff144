DROP INDEX idx_courses_teacher_sn_state_deleted_at_id ON courses;
DROP INDEX idx_courses_state_deleted_at_id ON courses;
CREATE INDEX idx_courses_teacher_sn ON courses (teacher_sn);
CREATE INDEX idx_courses_deleted_at ON courses (deleted_at);
