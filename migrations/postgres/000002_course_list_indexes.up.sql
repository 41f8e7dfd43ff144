-- The course list reads its pages newest first by id. PostgreSQL keeps the
-- id order past an equality but not past IS NULL, so the live rows get
-- partial indexes; they serve the page, its count and the keyset step.
DROP INDEX idx_courses_deleted_at;
DROP INDEX idx_courses_teacher_sn;
CREATE INDEX idx_courses_live_state_id ON courses (state, id) WHERE deleted_at IS NULL;
CREATE INDEX idx_courses_live_teacher_sn_state_id ON courses (teacher_sn, state, id)
  WHERE deleted_at IS NULL;
