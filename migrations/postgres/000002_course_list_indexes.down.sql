DROP INDEX idx_courses_live_teacher_sn_state_id;
DROP INDEX idx_courses_live_state_id;
CREATE INDEX idx_courses_teacher_sn ON courses (teacher_sn);
CREATE INDEX idx_courses_deleted_at ON courses (deleted_at);
